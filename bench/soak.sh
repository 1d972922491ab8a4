#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long form of the soak test: random operator actions and device faults against the real
# window, with the test's own checks (every byte on the wire belongs to a whole line an action
# asked for, in order; no descriptor more than before; the program still works). The suite runs
# the same test over fewer operations.
#
#   bash bench/soak.sh [operations] [seed]     (default 100000 operations, the test's seed)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tst_soak >/dev/null
export TERVALO_SOAK_OPERATIONS="${1:-100000}"
[ -z "${2:-}" ] || export TERVALO_SOAK_SEED="$2"
QT_QPA_PLATFORM=offscreen "$(find "$build" -name tst_soak -type f -perm -u+x | head -n1)" \
    -maxwarnings 0 randomOperations
