#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An a0 board's "all" with its frame gap, and the time to the first line after opening a Modbus
# board (libmodbus plays it) with the read at opening; in process against pseudo-terminals.
#
#   bash bench/boards.sh [runs]     (default 50)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_boards >/dev/null
"$build/bench_boards" "${1:-50}"
