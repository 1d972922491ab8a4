#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tervalo's two set-up commands for a Debian 12 machine:
#   bash tools/dev.sh start   install what is missing, build the programs (no tests), start the
#                             window on a simulated relay board (tools/demo.sh; see README)
#   bash tools/dev.sh test    install what is missing, build everything, run every test stage
#                             and print how long each took (docs/developing.md)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TERVALO_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

build_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools
    qt6-serialport-dev qt6-svg-dev libgl-dev fonts-liberation scdoc libmosquitto-dev)
test_packages=(xvfb xauth xdotool openbox wmctrl x11-utils imagemagick desktop-file-utils
    appstream clang libclang-rt-14-dev dpkg-dev file python3 lintian man-db weston qt6-wayland
    mosquitto mosquitto-clients openssl graphviz socat libmodbus-dev systemd)

install_missing() {
    "$root/tools/install-packages.sh" "$@"
}

# The tests option is given every time: the cache keeps what the last configure said, and
# `start` turns it off so that its build holds only what it starts and installs.
configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        cmake --build "$dir" --parallel "$jobs"
}

# --- The test stages -----------------------------------------------------------------------------
# Every program a stage starts inherits TERVALO_TEST_RUN=<run>-<stage> (the tests pass their
# environment on to what they start). After the stage, tools/leftovers.py looks for that mark in
# /proc/*/environ: a program still running fails the stage, by name and command line, and is
# ended, so that the next stage starts clean. The developer's own programs carry no mark.

run_id="$(date +%Y%m%d%H%M%S)-$$"
stage_rows=()
summary=""
started_at=""

now() { date +%s.%N; }
# Seconds of CPU used by this shell's finished children so far (bash's `times`, second line;
# run in this shell, as a subshell counts its own children from zero).
cpu_file=""
cpu_seconds=0
cpu_now() {
    times >"$cpu_file"
    cpu_seconds="$(awk 'NR == 2 {
        total = 0
        for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
        printf "%.0f", total }' "$cpu_file")"
}
minutes() { awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%d:%02d", s / 60, s % 60 }'; }

# One row of the stage table: name, wall seconds, CPU seconds, result.
record() {
    stage_rows+=("| $1 | $(minutes "$2") | $(minutes "$3") | $4 |")
}

# The ten slowest tests of a ctest log ("Test #N: name .... Passed 1.23 sec" lines).
slowest_tests() {
    awk '/Test +#[0-9]+: / && $NF == "sec" {
            for (i = 1; i <= NF; i++) if ($i ~ /^#[0-9]+:$/) { print $(i + 1), $(NF - 1); break }
        }' "$1" | sort -k2 -g -r | head -n 10 |
        awk '{ printf "| %s | %.1f s |\n", $1, $2 }'
}

print_summary() {
    local end total
    end="$(now)"
    cpu_now
    total="$(awk -v a="$started_at" -v b="$end" 'BEGIN { print b - a }')"
    {
        echo "Stage times of this run (wall and CPU, minutes:seconds; $jobs cores):"
        echo
        echo "| stage | wall | CPU | result |"
        echo "|---|---|---|---|"
        printf '%s\n' "${stage_rows[@]}"
        echo "| whole run | $(minutes "$total") | $(minutes "$cpu_seconds") | |"
        printf '%s' "$summary"
    } | tee "$build/stage-times.md"
    echo "(also in $build/stage-times.md; each test's time in the ctest logs beside it)"
}

# run_stage [--unmarked] NAME COMMAND...: runs the command with the stage's mark, then the
# leftover check. The package installation goes unmarked: a service that a package starts is the
# system's, not a test's.
run_stage() {
    local check=1
    if [ "$1" = --unmarked ]; then
        check=""
        shift
    fi
    local name="$1" mark="$run_id-${#stage_rows[@]}" t0 c0 status=0 result=passed
    shift
    t0="$(now)"
    cpu_now
    c0="$cpu_seconds"
    printf '\n== stage: %s\n' "$name"
    if [ -n "$check" ]; then
        TERVALO_TEST_RUN="$mark" "$@" || status=$?
    else
        "$@" || status=$?
    fi
    [ "$status" -eq 0 ] || result="failed (exit $status)"
    if [ -n "$check" ] && ! python3 "$root/tools/leftovers.py" "$mark"; then
        if [ "$status" -eq 0 ]; then
            result="left programs running"
            status=1
        else
            result="$result; left programs running"
        fi
    fi
    cpu_now
    record "$name" "$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')" \
        "$((cpu_seconds - c0))" "$result"
    if [ "$status" -ne 0 ]; then
        echo "stage '$name' failed" >&2
        print_summary
        exit "$status"
    fi
}

# ctest in a build folder, its output also in ctest-<what>.log there for the slowest tests.
run_ctest() {
    local dir="$1" what="$2"
    shift 2
    (cd "$dir" && ctest --output-on-failure "$@" 2>&1 | tee "$dir/ctest-$what.log")
}
# Called by the test stages themselves, passed or failed, so that the summary a failed stage
# prints still names its slowest tests (the stage's runner exits before the next line).
add_slowest() {
    [ -f "$2" ] || return 0
    summary+=$'\n'"The ten slowest tests of the $1:"$'\n\n'"| test | time |"$'\n'"|---|---|"$'\n'
    summary+="$(slowest_tests "$2")"$'\n'
}

normal_tests() {
    local status=0
    QT_QPA_PLATFORM=offscreen run_ctest "$build" normal --parallel "$jobs" || status=$?
    add_slowest "normal pass" "$build/ctest-normal.log"
    return "$status"
}

sanitizer_build() {
    configure_and_build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTERVALO_SANITIZE=ON \
        -DTERVALO_BUILD_TESTS=ON
}

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer. Leaks of
# system libraries are listed in the suppressions; any leak of Tervalo's own fails the run.
sanitizer_tests() {
    local status=0
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_stack_use_after_return=1 \
        LSAN_OPTIONS="suppressions=$root/tests/faults/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$root/build-asan" sanitizer --parallel "$jobs" || status=$?
    add_slowest "sanitizer pass" "$root/build-asan/ctest-sanitizer.log"
    return "$status"
}

have_windows() { [ -x "$root/tools/windows-tests.sh" ]; }

# What the last stages build, at low priority beside the sanitizer tests, which mostly wait for
# programs, displays and pseudo-terminals: the fuzz targets, and the Windows cross build.
background_builds() {
    cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "$root/build-fuzz" --parallel "$jobs" &&
        if have_windows; then "$root/tools/windows-tests.sh" --build-only "$root/build-windows"; fi
}

sanitizer_tests_beside_builds() {
    local log="$root/build-asan/background-builds.log" builds status=0 built=0
    (
        export TERVALO_TEST_RUN="$run_id-background"
        renice -n 10 -p "$BASHPID" >/dev/null
        background_builds
    ) >"$log" 2>&1 &
    builds=$!
    sanitizer_tests || status=$?
    wait "$builds" || built=$?
    echo "--- the fuzz and Windows builds beside it (log $log):"
    tail -n 20 "$log"
    python3 "$root/tools/leftovers.py" "$run_id-background" || built=1
    if [ "$built" -ne 0 ]; then
        echo "the fuzz or Windows build beside the sanitizer tests failed" >&2
        [ "$status" -ne 0 ] || status="$built"
    fi
    return "$status"
}

fuzz_runs() {
    # A short session of every fuzz target (clang's libFuzzer); bench/run.sh runs long ones.
    # Built beside the sanitizer tests; the build here only checks that it is up to date.
    cmake --build "$root/build-fuzz" --parallel "$jobs" &&
        (cd "$root/build-fuzz" && ctest --output-on-failure -L fuzz)
}

windows_tests() {
    # The Windows program's tests drive the relay board simulator built above.
    TERVALO_RELAY_SIM="$build/tools/relay-sim/tervalo-relay-sim" \
        "$root/tools/windows-tests.sh" "$root/build-windows"
}

case "${1:-}" in
start)
    install_missing "${build_packages[@]}"
    configure_and_build "$build" -DTERVALO_BUILD_TESTS=OFF
    exec "$root/tools/demo.sh" "$build"
    ;;
test)
    started_at="$(now)"
    cpu_file="$(mktemp "${TMPDIR:-/tmp}/tervalo-dev-cpu.XXXXXX")"
    trap 'rm -f "$cpu_file"' EXIT
    mkdir -p "$build"
    run_stage --unmarked "packages" install_missing "${build_packages[@]}" "${test_packages[@]}"
    run_stage "build" configure_and_build "$build" -DTERVALO_BUILD_TESTS=ON
    run_stage "tests" normal_tests
    run_stage "sanitizer build" sanitizer_build
    run_stage "sanitizer tests (fuzz and Windows builds beside them)" \
        sanitizer_tests_beside_builds
    run_stage "fuzzing" fuzz_runs
    if have_windows; then
        run_stage "Windows tests (Wine)" windows_tests
    fi
    print_summary
    ;;
*)
    echo "usage: bash tools/dev.sh start|test" >&2
    exit 2
    ;;
esac
