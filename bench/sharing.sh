#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sharing a port: tervalo-switch sending through a window that holds the port beside one that
# writes to a device of its own (process start to the third byte, alternating, medians); a
# window click while another program's requests keep arriving (click to wire, in process); and
# 1,000 requests over one connection, from a small client of the documented protocol and from a
# thread in process. Writes bench/sharing.md. Timings live here, never in the tests.
#
#   bash bench/sharing.sh
#
# BENCH_RUNS (tervalo-switch runs of each, default 31), BENCH_CLICKS (default 2000),
# BENCH_SHARING_BUILD (build folder, default build-bench-sharing).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/bench"
build="${BENCH_SHARING_BUILD:-$root/build-bench-sharing}"
runs="${BENCH_RUNS:-31}"
clicks="${BENCH_CLICKS:-2000}"

echo "== Building into $build"
cmake -S "$bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_sharing_click tervalo tervalo-switch >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== tervalo-switch through a window and alone, $runs runs each"
python3 "$bench/sharing_forward.py" --app "$build/tervalo/app/tervalo" \
    --switch "$build/tervalo/cli/tervalo-switch" --runs "$runs" >"$work/forward"
echo "== Click to wire with requests arriving, $clicks clicks"
QT_QPA_PLATFORM=offscreen "$build/bench_sharing_click" "$clicks" 1000 >"$work/click" 2>/dev/null

value() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }
forwarded="$(value forwarded_median_ms "$work/forward")"
direct="$(value direct_median_ms "$work/forward")"
ratio="$(value ratio "$work/forward")"
floor="$(value floor_busy_median_us "$work/click")"
floor_alone="$(value floor_alone_median_us "$work/click")"
alone_overhead="$(awk -v a="$(value click_alone_median_us "$work/click")" -v b="$floor_alone" 'BEGIN { printf "%.1f", a - b }')"
busy="$(value click_busy_median_us "$work/click")"
alone="$(value click_alone_median_us "$work/click")"
overhead="$(awk -v a="$busy" -v b="$floor" 'BEGIN { printf "%.1f", a - b }')"

{
    echo "# Sharing a port"
    echo
    echo "Written by \`bash bench/sharing.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs,"
    echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg). The floor is measured right after"
    echo "each click; a thread busy with requests keeps the CPU awake, which lowers the floor of that"
    echo "phase, so the last row (busy click against quiet click) is the fairer view of what requests cost."
    echo
    echo "| | value | goal |"
    echo "|---|---|---|"
    echo "| \`tervalo-switch 3 on\` through a window holding the port, start to third byte, median of $runs (range) | $forwarded ms ($(value forwarded_range_ms "$work/forward")) | |"
    echo "| the same call on a device nobody holds | $direct ms ($(value direct_range_ms "$work/forward")) | |"
    echo "| through the window / alone | $ratio | ≤ 1.2: $(awk -v r="$ratio" 'BEGIN { print (r <= 1.2) ? "met" : "missed" }') |"
    echo "| the same call through the window beside 64 hostile connections (16 processes, each with one that watches, one flooding \`state\`, one dribbling a line, one idle, each made again when dropped), median of $runs (range) | $(value crowded_median_ms "$work/forward") ms ($(value crowded_range_ms "$work/forward")) | within --wait (5 s) |"
    echo "| click to wire, median, while a peer's requests arrive ($(value peer_requests_during "$work/click") served meanwhile) | $busy µs (p99 $(value click_busy_p99_us "$work/click")) | |"
    echo "| floor, three write() calls, alternating with those clicks | $floor µs | |"
    echo "| click overhead over the floor with requests arriving | $overhead µs | ≤ 94: $(awk -v o="$overhead" 'BEGIN { print (o <= 94) ? "met" : "missed" }') |"
    echo "| click to wire, median, no peer (floor $floor_alone µs) | $alone µs (p99 $(value click_alone_p99_us "$work/click")); overhead $alone_overhead µs | |"
    echo "| click to wire, median, while 10 peers flood without reading ($(value flood_connections "$work/click") connections dropped and made again; floor $(value floor_flood_median_us "$work/click") µs) | $(value click_flood_median_us "$work/click") µs | ≤ 94: $(awk -v o="$(value click_flood_median_us "$work/click")" 'BEGIN { print (o <= 94) ? "met" : "missed" }') |"
    echo "| the same, p99 | $(value click_flood_p99_us "$work/click") µs | ≤ 2000: $(awk -v o="$(value click_flood_p99_us "$work/click")" 'BEGIN { print (o <= 2000) ? "met" : "missed" }') |"
    echo "| what the arriving requests add to the click's median | $(awk -v a="$busy" -v b="$alone" 'BEGIN { printf "%.1f", a - b }') µs | |"
    echo "| 1,000 requests over one connection, Python client, each after its answer | $(value requests_per_second "$work/forward") per second, lines whole and in order: $(value requests_whole_in_order "$work/forward") | |"
    echo "| the same in process (a thread as client), each after its answer | $(value sequential_per_second "$work/click") per second, whole and in order: $(value sequential_whole_in_order "$work/click") | |"
    echo "| the same, all 1,000 written at once | $(value pipelined_per_second "$work/click") per second, whole and in order: $(value pipelined_whole_in_order "$work/click") | |"
} >"$bench/sharing.md"
cat "$bench/sharing.md"
