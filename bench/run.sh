#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tervalo's benchmarks. Never part of the tests: timings belong here, not in a pass or a fail.
#
#   bash bench/run.sh
#
# Builds what it needs into build-bench, then measures in one run:
#   start-up to a mapped window on a private Xvfb, and memory one second later, for Tervalo, a
#   minimal Qt 6 window (the floor) and CuteCom, alternating, medians;
#   click to wire and rapid switching, in process, against a pseudo-terminal;
#   a long session of each fuzz target.
# Prints the table and writes bench/results.md and bench/latency.png.
#
# BENCH_RUNS (start-up runs per program, default 11), BENCH_CLICKS (10000), BENCH_ACTIONS
# (10000), BENCH_FUZZ_SECONDS (per target, default 300; 0 leaves the fuzzing out),
# BENCH_PRIVATE_QT (1, the default: measure memory with private copies of Qt, see below; 0: not).
set -euo pipefail

# A library page counts as private memory only while no other process maps it, so any other Qt
# program running on the machine would lower what is measured here, by chance. As root, the whole
# run goes into a mount namespace of its own, where the start-up runs map copies of Qt's libraries
# and plugins that no other process maps.
if [ "${BENCH_PRIVATE_QT:-1}" = 1 ] && [ -z "${BENCH_IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] &&
    command -v unshare >/dev/null; then
    exec unshare --mount --propagation private env BENCH_IN_NAMESPACE=1 bash "$0" "$@"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$root/bench"
build="$root/build-bench"
jobs="$(nproc 2>/dev/null || echo 2)"
runs="${BENCH_RUNS:-11}"
clicks="${BENCH_CLICKS:-10000}"
actions="${BENCH_ACTIONS:-10000}"
fuzz_seconds="${BENCH_FUZZ_SECONDS:-300}"

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-serialport-dev
    qt6-svg-dev libgl-dev libx11-dev fonts-liberation xvfb xauth cutecom clang
    libclang-rt-14-dev)

"$root/tools/install-packages.sh" "${packages[@]}"

echo "== Building into $build"
cmake -S "$bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs" --target tervalo bench_floor bench_mapwait bench_click

work="$(mktemp -d)"
xvfb_pid=""
mounted=()
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    for target in "${mounted[@]}"; do umount "$target" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

names=(floor tervalo cutecom)
declare -A program=(
    [floor]="$build/bench_floor"
    [tervalo]="$build/tervalo/app/tervalo"
    [cutecom]="$(command -v cutecom)"
)

qt_memory="shared with whatever else maps Qt's libraries"
if [ -n "${BENCH_IN_NAMESPACE:-}" ]; then
    qtlib="$(dirname "$(readlink -f "$(ldconfig -p | awk '/libQt6Core\.so\.6 / { print $NF; exit }')")")"
    mkdir -p "$work/qt/lib"
    for lib in "$qtlib"/libQt6*.so.6.*; do
        cp "$lib" "$work/qt/lib/"
        mount --bind "$work/qt/lib/$(basename "$lib")" "$lib"
        mounted+=("$lib")
    done
    cp -r "$qtlib/qt6/plugins" "$work/qt/plugins"
    mount --bind "$work/qt/plugins" "$qtlib/qt6/plugins"
    mounted+=("$qtlib/qt6/plugins")
    qt_memory="private copies of Qt's libraries and plugins, mapped by nothing else"
fi

echo "== Start-up: $runs runs of each, alternating (one warm-up run each first)"
for name in "${names[@]}"; do
    "$build/bench_mapwait" 1000 "${program[$name]}" >/dev/null
done
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
    for name in "${names[@]}"; do
        "$build/bench_mapwait" 1000 "${program[$name]}" >>"$work/startup-$name"
    done
    printf '.'
done
echo
declare -A ms cpums rss private
for name in "${names[@]}"; do
    ms[$name]="$(awk '{ print $1 }' "$work/startup-$name" | median)"
    cpums[$name]="$(awk '{ print $4 }' "$work/startup-$name" | median)"
    rss[$name]="$(awk '{ print $2 }' "$work/startup-$name" | median)"
    private[$name]="$(awk '{ print $3 }' "$work/startup-$name" | median)"
done
range() { awk -v col="$2" '{ print $col }' "$work/startup-$1" | sort -n | sed -n '1p;$p' | paste -sd- ; }

echo "== Click to wire ($clicks clicks) and rapid switching ($actions actions)"
"$build/bench_click" "$clicks" "$actions" "$bench/latency.png" >"$work/click" || {
    cat "$work/click"
    echo "rapid switching lost or reordered bytes" >&2
}
value() { awk -v key="$1" '$1 == key { print $2 }' "$work/click"; }
click_median="$(value click_median_us)"
click_p99="$(value click_p99_us)"
floor_median="$(value floor_median_us)"
floor_p99="$(value floor_p99_us)"
qt_floor_median="$(value qt_floor_median_us)"
qt_floor_p99="$(value qt_floor_p99_us)"
warm_up="$(value warm_up_rounds)"
wire_cpus="$(value wire_cpus)"
if [ "$wire_cpus" = shared ]; then
    wire_cpus="one CPU for both threads"
else
    wire_cpus="the measuring thread on CPU ${wire_cpus%,*}, the reader on CPU ${wire_cpus#*,}"
fi
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
overhead="$(minus "$click_median" "$floor_median")"
overhead_p99="$(minus "$click_p99" "$floor_p99")"
rss100="$(value rapid_rss_after_100_kb)"
rss_end="$(value rapid_rss_end_kb)"
growth="$((rss_end - rss100))"

fuzz_rows=""
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "== Fuzzing: $fuzz_seconds s per target"
    cmake -S "$root/tests/fuzz" -B "$build/fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build/fuzz" --parallel "$jobs"
    for target in fuzz_leading_number fuzz_general_number_form fuzz_port_settings fuzz_line_protocol \
        fuzz_modbus_answer; do
        out="$build/fuzz/long/$target"
        rm -rf "$out"
        mkdir -p "$out/corpus" "$out/findings"
        # Forked, so that a finding is saved and the session goes on.
        "$build/fuzz/$target" -fork=1 -ignore_crashes=1 -max_total_time="$fuzz_seconds" \
            -max_len=4096 -artifact_prefix="$out/findings/" "$out/corpus" \
            "$root/tests/fuzz/corpus/$target" >"$out/log" 2>&1 || true
        # Forked sessions report "#<executions>: cov: ... exec/s <n> oom/timeout/crash: a/b/c".
        last="$(grep -E '^#[0-9]+: cov' "$out/log" | tail -1 || true)"
        total="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
        execs="$(grep -oE 'exec/s [0-9]+' <<<"$last" | awk '{ print $2 }' || true)"
        findings="$(find "$out/findings" -type f | wc -l)"
        kinds="$(grep -ohE '(runtime error: .*|ERROR: AddressSanitizer: [a-z-]+|property broken: .*)' \
            "$out/log" | sed -E 's/^runtime error: //' | sort | uniq -c | sort -rn | head -3 |
            sed -E 's/^ +//; s/\|/\\|/g' | paste -sd';' || true)"
        fuzz_rows+="| \`$target\` | $fuzz_seconds | ${total:-?} | ${execs:-?} | $(find "$out/corpus" -type f | wc -l) | $findings | ${kinds:-none} |"$'\n'
    done
fi

verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v + 0 <= goal + 0) ? "met" : "missed" }'; }
cpu="$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
in_order="$(value rapid_in_order)"

{
    echo "# Benchmarks"
    echo
    echo "Written by \`bash bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo "Machine: $(nproc) CPUs, $cpu, Linux $(uname -r), $(. /etc/os-release && echo "$PRETTY_NAME"), Qt $(dpkg-query -W -f='${Version}' qt6-base-dev), CuteCom $(dpkg-query -W -f='${Version}' cutecom)."
    echo
    echo "## Start-up"
    echo
    echo "From starting the process to its window being mapped on Xvfb (no window manager), and"
    echo "memory one second later. Median of $runs runs each, alternating; range in brackets. The"
    echo "CPU time all threads of the program had used when its window was mapped (schedstat) is"
    echo "shown as well: on a loaded machine it tells more than the wall-clock time."
    echo "Qt's library pages: $qt_memory. Load average at the start: $load_before."
    echo
    echo "| | floor | Tervalo | CuteCom | Tervalo / floor | CuteCom / floor | goal: Tervalo / floor |"
    echo "|---|---|---|---|---|---|---|"
    echo "| window mapped, ms | ${ms[floor]} ($(range floor 1)) | ${ms[tervalo]} ($(range tervalo 1)) | ${ms[cutecom]} ($(range cutecom 1)) | $(ratio "${ms[tervalo]}" "${ms[floor]}") | $(ratio "${ms[cutecom]}" "${ms[floor]}") | ≤ 1.15: $(verdict "$(ratio "${ms[tervalo]}" "${ms[floor]}")" 1.15) |"
    echo "| CPU time to the map, ms | ${cpums[floor]} ($(range floor 4)) | ${cpums[tervalo]} ($(range tervalo 4)) | ${cpums[cutecom]} ($(range cutecom 4)) | $(ratio "${cpums[tervalo]}" "${cpums[floor]}") | $(ratio "${cpums[cutecom]}" "${cpums[floor]}") | (not a goal) |"
    echo "| resident (RSS), MB | $(mb "${rss[floor]}") | $(mb "${rss[tervalo]}") | $(mb "${rss[cutecom]}") | $(ratio "${rss[tervalo]}" "${rss[floor]}") | $(ratio "${rss[cutecom]}" "${rss[floor]}") | ≤ 1.12: $(verdict "$(ratio "${rss[tervalo]}" "${rss[floor]}")" 1.12) |"
    echo "| private (smaps), MB | $(mb "${private[floor]}") | $(mb "${private[tervalo]}") | $(mb "${private[cutecom]}") | $(ratio "${private[tervalo]}" "${private[floor]}") | $(ratio "${private[cutecom]}" "${private[floor]}") | ≤ 1.12: $(verdict "$(ratio "${private[tervalo]}" "${private[floor]}")" 1.12) |"
    echo
    echo "## Click to wire"
    echo
    echo "In process, $clicks clicks after $warm_up rounds not kept: from just before"
    echo "\`QTest::mouseClick\` on a relay picture to the third byte readable at the pseudo-terminal's"
    echo "master, beside two floors measured the same way, taking turns at going first: three"
    echo "one-byte \`write()\` calls to the same pseudo-terminal, and a minimal Qt window (one plain"
    echo "widget) that makes the same three calls on a \`QTest::mouseClick\` (\`bench/floor.h\`). A"
    echo "reader thread of its own waits on the master for all three (\`bench/wire_watch.h\`; $wire_cpus)."
    echo "The last column is the time to the return of the click (or of the writes). The rows of"
    echo "differences subtract the figures above them: a difference of two 99th percentiles is not"
    echo "the 99th percentile of a difference. Histogram: \`bench/latency.png\`."
    echo
    echo "| | median, µs | 99th percentile, µs | to the return, median, µs |"
    echo "|---|---|---|---|"
    echo "| click to wire (Tervalo) | $click_median | $click_p99 | $(value click_returned_median_us) |"
    echo "| floor: a minimal Qt window's click | $qt_floor_median | $qt_floor_p99 | $(value qt_floor_returned_median_us) |"
    echo "| floor: three write() calls | $floor_median | $floor_p99 | $(value floor_returned_median_us) |"
    echo "| Tervalo − Qt window floor | $(minus "$click_median" "$qt_floor_median") | $(minus "$click_p99" "$qt_floor_p99") | $(minus "$(value click_returned_median_us)" "$(value qt_floor_returned_median_us)") |"
    echo "| Tervalo − write() floor | $overhead | $overhead_p99 | |"
    echo "| goal | overhead < 94: $(verdict "$overhead" 94) | click < 1000: $(verdict "$click_p99" 1000) | |"
    echo
    echo "## Rapid switching"
    echo
    echo "| actions | time, ms | bytes expected | bytes arrived | all in order | RSS after 100, MB | RSS after all, MB | growth, KB (goal ≤ 1024) |"
    echo "|---|---|---|---|---|---|---|---|"
    echo "| $(value rapid_actions) | $(value rapid_ms) | $(value rapid_bytes_expected) | $(value rapid_bytes_received) | $in_order | $(mb "$rss100") | $(mb "$rss_end") | $growth: $(verdict "$growth" 1024) |"
    if [ -n "$fuzz_rows" ]; then
        echo
        echo "## Fuzzing (long sessions)"
        echo
        echo "libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, seeds from"
        echo "\`tests/fuzz/corpus\`, forked so that a finding is kept and the session goes on."
        echo
        echo "| target | seconds | executions | exec/s (last) | corpus | findings | what |"
        echo "|---|---|---|---|---|---|---|"
        printf '%s' "$fuzz_rows"
    fi
    if [ -f "$bench/notes.md" ]; then
        echo
        cat "$bench/notes.md"
    fi
} >"$bench/results.md"

echo
cat "$bench/results.md"

# The command-line companion beside a shell with stty and printf, and how long a lost device
# stays locked: each prints its own table.
echo
bash "$bench/cli.sh"
echo
bash "$bench/lost_device.sh"
