#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tervalo's two set-up commands for a Debian 12 machine:
#   bash tools/dev.sh start   install what is missing, build, start the program on a simulated
#                             relay board (tools/demo.sh; see README)
#   bash tools/dev.sh test    install what is missing, build, run every test
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TERVALO_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

build_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools
    qt6-serialport-dev qt6-svg-dev libgl-dev fonts-liberation scdoc libmosquitto-dev)
test_packages=(xvfb xauth xdotool openbox wmctrl x11-utils imagemagick desktop-file-utils
    appstream clang libclang-rt-14-dev dpkg-dev file python3 lintian man-db weston qt6-wayland
    mosquitto mosquitto-clients openssl graphviz socat)

install_missing() {
    "$root/tools/install-packages.sh" "$@"
}

configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" --parallel "$jobs"
}

case "${1:-}" in
start)
    install_missing "${build_packages[@]}"
    configure_and_build "$build"
    exec "$root/tools/demo.sh" "$build"
    ;;
test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    configure_and_build "$build"
    (cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs")
    # The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer. Leaks of
    # system libraries are listed in the suppressions; any leak of Tervalo's own fails the run.
    configure_and_build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTERVALO_SANITIZE=ON
    (cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen \
        ASAN_OPTIONS=detect_stack_use_after_return=1 \
        LSAN_OPTIONS="suppressions=$root/tests/faults/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure --parallel "$jobs")
    # A short session of every fuzz target (clang's libFuzzer); bench/run.sh runs long ones.
    cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$root/build-fuzz" --parallel "$jobs"
    (cd "$root/build-fuzz" && ctest --output-on-failure -L fuzz)
    if [ -x "$root/tools/windows-tests.sh" ]; then
        # The Windows program's tests drive the relay board simulator built above.
        TERVALO_RELAY_SIM="$build/tools/relay-sim/tervalo-relay-sim" \
            "$root/tools/windows-tests.sh" "$root/build-windows"
    fi
    ;;
*)
    echo "usage: bash tools/dev.sh start|test" >&2
    exit 2
    ;;
esac
