#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of the window side by side in one run: start-up to a mapped window and memory one
# second later (alternating A, B and the minimal Qt window, medians), then click to wire.
#
#   bash bench/ab.sh BUILD_A BUILD_B
#
# Each BUILD is a folder that bench/CMakeLists.txt was built into with the targets tervalo,
# bench_floor, bench_mapwait and bench_click (bench/run.sh builds one as build-bench); for a
# commit of before, check it out in a worktree and build it there. BENCH_RUNS (default 15).
set -euo pipefail

a="$1"
b="$2"
runs="${BENCH_RUNS:-15}"
clicks="${BENCH_CLICKS:-10000}"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

names=(floor A B)
declare -A program=([floor]="$a/bench_floor" [A]="$a/tervalo/app/tervalo" [B]="$b/tervalo/app/tervalo")
for name in "${names[@]}"; do "$a/bench_mapwait" 1000 "${program[$name]}" >/dev/null; done
for _ in $(seq "$runs"); do
    for name in "${names[@]}"; do
        "$a/bench_mapwait" 1000 "${program[$name]}" >>"$work/startup-$name"
    done
done
echo "start-up to the mapped window, medians of $runs alternating runs"
printf '%-6s %8s %8s %10s %10s\n' "" "ms" "cpu ms" "rss KiB" "private KiB"
for name in "${names[@]}"; do
    printf '%-6s %8s %8s %10s %10s\n' "$name" \
        "$(awk '{ print $1 }' "$work/startup-$name" | median)" \
        "$(awk '{ print $4 }' "$work/startup-$name" | median)" \
        "$(awk '{ print $2 }' "$work/startup-$name" | median)" \
        "$(awk '{ print $3 }' "$work/startup-$name" | median)"
done
for name in A B; do
    awk -v n="$name" -v f="$(awk '{ print $1 }' "$work/startup-floor" | median)" \
        -v fr="$(awk '{ print $3 }' "$work/startup-floor" | median)" \
        -v t="$(awk '{ print $1 }' "$work/startup-$name" | median)" \
        -v tr="$(awk '{ print $3 }' "$work/startup-$name" | median)" \
        'BEGIN { printf "%s: %.2fx the minimal window'"'"'s start-up, %.2fx its private memory\n", n, t / f, tr / fr }'
done
echo "click to wire, $clicks clicks each (microseconds)"
for name in A B; do
    build="$a"
    [ "$name" = B ] && build="$b"
    "$build/bench_click" "$clicks" 100 "$work/$name.png" >"$work/click-$name" || true
    awk -v n="$name" '$1 ~ /^(click|floor)_(median|p99)_us$/ { printf "%s %s %s\n", n, $1, $2 }' \
        "$work/click-$name"
done
