#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The error of a timed line's second half (the actual duration at the board minus the asked one)
# through a holder with its keeper, over PULSES pulses of 100 ms, alone and while ten peers flood
# the holder; median and p99. Measured in process against a pseudo-terminal. Writes
# bench/timed_lines.md. Timings live here, never in the tests.
#
#   bash bench/timed_lines.sh [PULSES]     (default 200)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_TIMED_BUILD:-$root/build-bench}"
pulses="${1:-200}"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_timed_lines >/dev/null
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/bench_timed_lines" "$pulses" 100 | tee "$out"
value() { awk -v key="$1" '$1 == key { print $2 }' "$out"; }
{
    echo "# Timed lines"
    echo
    echo "Written by \`bash bench/timed_lines.sh $pulses\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs,"
    echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg). A requester sends"
    echo "\`relay 1 on for 0.1\` to a holder with its keeper (the port layer's writer, a"
    echo "pseudo-terminal), waits for the off at the board, and sends the next; the error is the time"
    echo "from the on line's last byte to the off line's at the board, minus the 100 ms asked."
    echo
    echo "| | pulses | median | p99 | least |"
    echo "|---|---|---|---|---|"
    echo "| alone | $(value alone_pulses) | $(value alone_error_median_ms) ms | $(value alone_error_p99_ms) ms | $(value alone_error_min_ms) ms |"
    echo "| ten peers flooding ($(value flood_requests_served) of their lines served meanwhile) | $(value flooded_pulses) | $(value flooded_error_median_ms) ms | $(value flooded_error_p99_ms) ms | $(value flooded_error_min_ms) ms |"
    echo
    echo "The board's side is read by a thread of the benchmark, whose own scheduling on a loaded"
    echo "machine can stamp an on line late, so a pulse may read a little shorter than asked (a"
    echo "negative least) though the keeper starts its timer only once the on line has gone out."
    echo "An event loop that sleeps until the timer wakes later than one kept awake by the peers'"
    echo "traffic, which is why the flooded pulses come out closer to the time asked."
} >"$root/bench/timed_lines.md"
echo "== bench/timed_lines.md written"
