#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the parts without Qt for 64-bit Windows with MinGW-w64 and runs the Windows tests
# under Wine, in a throw-away Wine prefix and without any display.
#
#   tools/windows-tests.sh [build-dir]      (default: build-windows in the source tree)
#
# Installs what is missing first (Debian packages, with sudo when not root). The exit code is the
# test program's: 0 only when every check passed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
started=$(date +%s.%N)

since() { awk -v from="$1" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }'; }
say() { printf '== %s\n' "$*"; }

# --- What is missing --------------------------------------------------------------------------

find_wine() {
    # Debian 12: package wine64 has /usr/lib/wine/wine64 (and /usr/bin/wine64 in some releases),
    # package wine the /usr/bin/wine wrapper that picks it.
    local candidate
    for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 \
        "$(command -v wine || true)"; do
        if [[ -n $candidate && -x $candidate ]]; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    return 1
}

find_wineserver() {
    local candidate
    for candidate in "$(command -v wineserver || true)" /usr/lib/wine/wineserver64 \
        /usr/lib/wine/wineserver; do
        if [[ -n $candidate && -x $candidate ]]; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    return 1
}

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[[ -f /usr/x86_64-w64-mingw32/include/windows.h ]] || missing+=(mingw-w64-x86-64-dev)
command -v x86_64-w64-mingw32-windres >/dev/null || missing+=(binutils-mingw-w64-x86-64)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
find_wine >/dev/null || missing+=(wine wine64)

if ((${#missing[@]})); then
    t=$(date +%s)
    say "installing ${missing[*]}"
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    # The package lists may be stale or absent: refresh them only when the install fails.
    if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
        "${sudo[@]}" apt-get update -qq
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    say "installed in $(($(date +%s) - t)) s"
fi

wine=$(find_wine) || { echo "no wine found after installing it" >&2; exit 2; }
wineserver=$(find_wineserver) || { echo "no wineserver found" >&2; exit 2; }

# --- Cross build ------------------------------------------------------------------------------

t=$(date +%s.%N)
say "building in $build"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DTERVALO_PLAIN_ONLY=ON -DTERVALO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -- -j"$(nproc)"
exe=$build/tests/windows/tst_windows.exe
[[ -f $exe ]] || { echo "the cross build made no $exe" >&2; exit 2; }
say "built in $(since "$t") s"

# --- Wine prefix of our own, no display ---------------------------------------------------------

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tervalo-wine.XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts; no window is ever opened.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# shellcheck disable=SC2317 # called by the trap
cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true
    # The server may still be writing the prefix's registry as it goes.
    rm -rf "$WINEPREFIX" 2>/dev/null || { sleep 2 && rm -rf "$WINEPREFIX"; }
}
trap cleanup EXIT

t=$(date +%s.%N)
say "preparing the Wine prefix $WINEPREFIX ($("$wine" --version 2>/dev/null || echo wine))"
# Waiting for the wineserver to wind down here would only cost time: the test run reuses it.
timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 2; }
say "prefix ready in $(since "$t") s"

# --- Tests ------------------------------------------------------------------------------------

t=$(date +%s.%N)
say "running $(basename "$exe") under $wine"
set +e
timeout 300 "$wine" "$exe" 2>&1 | tr -d '\r' | tee "$WINEPREFIX/output.txt"
status=${PIPESTATUS[0]}
set -e
say "ran in $(since "$t") s"

# A crash before the closing line counts as a failure whatever the exit code says.
if ! grep -Eq '^[0-9]+ passed, 0 failed$' "$WINEPREFIX/output.txt"; then
    ((status != 0)) || status=1
fi
say "total $(since "$started") s; $( ((status == 0)) && echo passed || echo "FAILED (exit $status)")"
exit "$status"
