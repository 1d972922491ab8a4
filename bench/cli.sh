#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tervalo-switch beside a shell that does the same with stty and printf: from starting the
# process to the third byte of "relay 3 on" at a pseudo-terminal; and, for scale, the window's
# start-up to its mapped window on a private Xvfb. Alternating, one run, medians.
# Timings live here, never in the tests.
#
#   bash bench/cli.sh
#
# BENCH_RUNS (runs of each, default 21), BENCH_CLI_BUILD (build folder, default build-bench-cli).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/bench"
build="${BENCH_CLI_BUILD:-$root/build-bench-cli}"
runs="${BENCH_RUNS:-21}"

echo "== Building tervalo-switch and tervalo into $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTERVALO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tervalo-switch tervalo >/dev/null
switch="$build/cli/tervalo-switch"
window="$build/app/tervalo"

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -Wall -Wextra -o "$work/meter" "$bench/switch_meter.c" -lutil

# The window's start-up to its mapped window, on a private Xvfb, when the tools are there.
with_window=""
if command -v Xvfb >/dev/null && cc -O2 -o "$work/mapwait" "$bench/mapwait.c" -lX11 2>/dev/null; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] && with_window=yes
fi

# A throwaway store that names port 1, as the window leaves it, and port 1 in the port map.
mkdir -p "$work/home" "$work/config/Tervalo/ports"
mkdir -p "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf '[Acces]\nPortS=1\n' >"$work/config/Tervalo/Tervalo.conf"
link="$work/config/Tervalo/ports/COM1"
shell_line='stty -F "$0" 9600 cs8 -parenb -cstopb raw -echo && printf "\377\003\001" >"$0"'

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }

measure() { # name, command...
    local name="$1"
    shift
    local result
    result="$("$work/meter" "$link" "$@")" || {
        echo "the third byte did not come: $name: $result" >&2
        exit 1
    }
    case "$result" in
    *" 0 ff 03 01") echo "${result%% *}" >>"$work/$name" ;;
    *)
        echo "$name sent something else: $result" >&2
        exit 1
        ;;
    esac
}

echo "== $runs runs of each, alternating (one warm-up run each first)"
"$work/meter" "$link" "$switch" 3 on >/dev/null
"$work/meter" "$link" sh -c "$shell_line" "$link" >/dev/null
if [ -n "$with_window" ]; then
    DISPLAY=":$(cat "$work/display")" "$work/mapwait" 0 "$window" >/dev/null
fi
for _ in $(seq "$runs"); do
    measure switch "$switch" 3 on
    "$work/meter" - "$switch" --version | awk '{ print $1 }' >>"$work/loading"
    measure shell sh -c "$shell_line" "$link"
    if [ -n "$with_window" ]; then
        DISPLAY=":$(cat "$work/display")" "$work/mapwait" 0 "$window" | awk '{ print $1 }' \
            >>"$work/window"
    fi
    printf '.'
done
echo

switch_ms="$(median <"$work/switch")"
shell_ms="$(median <"$work/shell")"
ratio="$(awk -v a="$switch_ms" -v b="$shell_ms" 'BEGIN { printf "%.2f", a / b }')"
verdict="$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5) ? "met" : "missed" }')"

echo
echo "Process start to the third byte at the device, median of $runs runs (range):"
echo
echo "| | median, ms | range, ms |"
echo "|---|---|---|"
echo "| \`tervalo-switch 3 on\` | $switch_ms | $(range <"$work/switch") |"
echo "| shell: \`stty\` + \`printf\` | $shell_ms | $(range <"$work/shell") |"
echo "| tervalo-switch / shell | $ratio (goal ≤ 1.5: $verdict) | |"
echo "| \`tervalo-switch --version\`, start to exit: loading Qt Core alone | $(median <"$work/loading") | $(range <"$work/loading") |"
if [ -n "$with_window" ]; then
    echo "| the window, \`tervalo\`: start to its window mapped on Xvfb | $(median <"$work/window") | $(range <"$work/window") |"
fi
