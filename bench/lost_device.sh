#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a lost device stays locked: from the device hanging up to the port closed and the
# device free for another program, measured in process against pseudo-terminals.
#
#   bash bench/lost_device.sh [trials]     (default 50; the same-name case needs root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_lost_device >/dev/null
"$build/bench_lost_device" "${1:-50}"
