#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds Tervalo for 64-bit Windows with MinGW-w64 and runs the Windows tests under Wine, in
# a throw-away Wine prefix inside the build folder.
#
#   tools/windows-tests.sh [--build-only] [build-dir]   (default: build-windows in the source tree)
#
# --build-only stops after the cross build (tools/dev.sh runs it beside other tests; the run
# after it finds the build up to date).
#
# With a Qt 6.4.2 kit for Windows (MinGW-w64) the whole program is built: tervalo.exe,
# tervalo-switch.exe, the in-process tests that run under Wine, the zip and the installer (both
# left in the build folder), and the whole-program tests run on an Xvfb display of their own. The
# kit is TERVALO_QT_MINGW (its tarball or an unpacked kit), else
# ../shared/toolchains/qt6.4.2-mingw64.tar.xz beside the project; a tarball is unpacked into the
# build folder once (again only when its sha256 changes). Without a kit only the parts without
# Qt are built and run, and every other test is reported as skipped, by name.
#
# TERVALO_RELAY_SIM names the relay board simulator built for this machine (default: the one in
# the project's build folder). Installs what is missing first (Debian packages, with sudo when not
# root). The exit code is 0 only when every test that ran passed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_only=
if [[ ${1:-} == --build-only ]]; then
    build_only=1
    shift
fi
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
command -v makensis >/dev/null || missing+=(nsis)
command -v socat >/dev/null || missing+=(socat)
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
mkdir -p "$build"

# --- The Qt kit -------------------------------------------------------------------------------

kit=
kit_source=${TERVALO_QT_MINGW:-$root/../shared/toolchains/qt6.4.2-mingw64.tar.xz}
no_kit_reason=
if [[ -d $kit_source ]]; then
    kit=$(realpath "$kit_source")
elif [[ -f $kit_source ]]; then
    t=$(date +%s.%N)
    sum=$(sha256sum "$kit_source" | cut -d' ' -f1)
    unpacked=$build/qt-kit
    if [[ $(cat "$unpacked/sha256" 2>/dev/null) != "$sum" ]]; then
        say "unpacking $kit_source into $unpacked"
        rm -rf "$unpacked"
        mkdir -p "$unpacked"
        tar -C "$unpacked" -xJf "$kit_source"
        printf '%s\n' "$sum" >"$unpacked/sha256"
    fi
    for folder in "$unpacked"/*/; do
        [[ ! -f $folder/lib/cmake/Qt6/Qt6Config.cmake ]] || kit=${folder%/}
    done
    [[ -n $kit ]] || { echo "no Qt 6 kit in $kit_source" >&2; exit 2; }
    say "Qt kit $kit (sha256 $sum) ready in $(since "$t") s"
else
    no_kit_reason="no Qt kit for Windows ($kit_source not found; set TERVALO_QT_MINGW)"
fi
if [[ -n $kit && ! -x /usr/lib/qt6/libexec/moc ]]; then
    no_kit_reason="the kit needs the host's Qt 6 tools (package qt6-base-dev-tools)"
    kit=
fi

# --- Cross build ------------------------------------------------------------------------------

t=$(date +%s.%N)
say "building in $build"
options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTERVALO_BUILD_TESTS=ON
    -DCMAKE_BUILD_TYPE=Release)
if [[ -n $kit ]]; then
    options+=(-DTERVALO_PLAIN_ONLY=OFF -DTERVALO_QT_KIT="$kit")
else
    options+=(-DTERVALO_PLAIN_ONLY=ON -UTERVALO_QT_KIT)
fi
if command -v ccache >/dev/null; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build/cmake" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build/cmake" -- -j"$(nproc)"
if [[ -n $kit ]]; then
    cmake --build "$build/cmake" --target windows_package
    cp -f "$build"/cmake/tervalo-*-windows-x64.zip "$build"/cmake/tervalo-*-setup.exe "$build"/
fi
exe=$build/cmake/tests/windows/tst_windows.exe
[[ -f $exe ]] || { echo "the cross build made no $exe" >&2; exit 2; }
say "built in $(since "$t") s"
[[ -z $build_only ]] || exit 0

# --- Wine prefix of our own, no display ---------------------------------------------------------

work=$build/wine-tests
rm -rf "$work"
mkdir -p "$work/home"
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all HOME=$work/home
# No Mono or Gecko installer prompts, no menu entries written for the host's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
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
timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 2; }
say "prefix ready in $(since "$t") s"

# --- Tests ------------------------------------------------------------------------------------

failed=()
passed=()
skipped=()

t=$(date +%s.%N)
say "running tst_windows.exe under $wine"
set +e
timeout 300 "$wine" "$exe" 2>&1 | tr -d '\r' | tee "$work/tst_windows.txt"
status=${PIPESTATUS[0]}
set -e
# A crash before the closing line counts as a failure whatever the exit code says.
if ((status == 0)) && grep -Eq '^[0-9]+ passed, 0 failed$' "$work/tst_windows.txt"; then
    passed+=(tst_windows)
else
    failed+=("tst_windows (exit $status)")
fi
say "ran in $(since "$t") s"

# The QtTest programs, in process. Under Wine QtTest writes nothing to the console: each writes
# its log to a file. Variables named QT_* do not reach the program: options go as arguments.
run_qtest() { # folder/name [argument...]
    local test=$1 name=${1#*/} status
    shift
    local log=$work/$name.txt t
    t=$(date +%s.%N)
    set +e
    (cd "$build/cmake/tests/${test%/*}" &&
        timeout 300 "$wine" "./$name.exe" "$@" -o "$(winepath -w "$log")",txt \
            >"$work/$name.wine.txt" 2>&1)
    status=$?
    set -e
    tr -d '\r' <"$log" 2>/dev/null | grep -E '^(FAIL|XPASS|QFATAL|Totals)' -A2 || true
    tr -d '\r' <"$log" 2>/dev/null | grep -E '^SKIP' || true
    if ((status == 0)) && grep -Eq '^Totals: [0-9]+ passed, 0 failed' "$log" 2>/dev/null; then
        passed+=("$name")
    else
        failed+=("$name (exit $status; log $log)")
    fi
    say "$name ran in $(since "$t") s"
}

qt_tests=(common/tst_numbers detect/tst_startup resources/tst_pictures endpoint/tst_line_protocol
    windows/tst_windows_pipe)
# The store, the port and the window, on the ports linked below.
port_tests=(windows/tst_windows_port app/tst_form1_layout app/tst_form1_look app/tst_form1_access
    app/tst_form1_settings app/tst_form1_relays app/tst_form1_shutdown)
if [[ -n $kit ]]; then
    WINEPATH=$(winepath -w "$kit/bin" 2>/dev/null)
    export WINEPATH
    for test in "${qt_tests[@]}"; do
        run_qtest "$test"
    done
    # COM5 and COM6 are the two ends of a pseudo-terminal pair, so what the window writes to one
    # the test reads at the other; COM9 leads nowhere.
    socat pty,raw,echo=0,link="$work/pair-a" pty,raw,echo=0,link="$work/pair-b" &
    socat=$!
    for _ in $(seq 50); do [[ -e $work/pair-b ]] && break; sleep 0.1; done
    ln -sfn "$(readlink -f "$work/pair-a")" "$WINEPREFIX/dosdevices/com5"
    ln -sfn "$(readlink -f "$work/pair-b")" "$WINEPREFIX/dosdevices/com6"
    ln -sfn "$work/no-device" "$WINEPREFIX/dosdevices/com9"
    for test in "${port_tests[@]}"; do
        TERVALO_TEST_PORT=5 TERVALO_TEST_PEER=6 TERVALO_TEST_DEAD=9 \
            run_qtest "$test" -platform offscreen
    done
    kill "$socat" 2>/dev/null || true
    wait "$socat" 2>/dev/null || true
    rm -f "$WINEPREFIX"/dosdevices/com[569]
    unset WINEPATH
else
    for test in "${qt_tests[@]}" "${port_tests[@]}"; do
        skipped+=("${test#*/}: $no_kit_reason")
    done
fi

# The whole program on a display of its own, in the same prefix.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
sim=${TERVALO_RELAY_SIM:-$root/build/tools/relay-sim/tervalo-relay-sim}
driver=(python3 "$root/tests/windows/wine_e2e.py" --work "$work/e2e" --prefix "$WINEPREFIX"
    --evidence "$build/evidence")
if [[ -z $kit ]]; then
    driver+=(--skip "$no_kit_reason")
else
    driver+=(--dist "$(find "$build/cmake" -maxdepth 1 -type d -name 'tervalo-*-windows-x64')")
    setup=$(find "$build/cmake" -maxdepth 1 -name 'tervalo-*-setup.exe' | head -n1)
    [[ -z $setup ]] || driver+=(--setup "$setup")
    [[ ! -x $sim ]] || driver+=(--sim "$sim")
fi
t=$(date +%s.%N)
set +e
timeout 900 "${driver[@]}" 2>&1 | grep -v '^0x[0-9a-f]*:' | tee "$work/e2e.txt"
set -e
while read -r verdict name detail; do
    case $verdict in
    PASS) passed+=("${name%:}") ;;
    SKIP) skipped+=("${name%:}: $detail") ;;
    FAIL) failed+=("${name%:}: $detail") ;;
    esac
done < <(grep -E '^(PASS|FAIL|SKIP) wine_' "$work/e2e.txt")
[[ -n $kit ]] && ! grep -q '^PASS wine_' "$work/e2e.txt" && failed+=("whole-program tests: none ran")
say "whole-program tests ran in $(since "$t") s"

# --- Summary ----------------------------------------------------------------------------------

for name in "${passed[@]}"; do printf 'PASS    %s\n' "$name"; done
for name in "${skipped[@]}"; do printf 'SKIPPED %s\n' "$name"; done
for name in "${failed[@]}"; do printf 'FAILED  %s\n' "$name"; done
[[ -z $kit ]] || say "package: $(find "$build" -maxdepth 1 -name 'tervalo-*' -type f -printf '%p ')"
say "total $(since "$started") s"
# The closing line in the plain form that test runners' summaries take.
printf 'windows: %d passed, %d failed, %d skipped\n' "${#passed[@]}" "${#failed[@]}" "${#skipped[@]}"
((${#failed[@]} == 0))
