#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes docs/screenshot.png: the window at its design size, with relays 1, 3 and 6 switched on
# against the simulated board, on a virtual display of its own (Xvfb, openbox, xdotool, imagemagick).
#   tools/screenshot.sh <build-dir> [output.png]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
    echo "usage: tools/screenshot.sh <build-dir> [output.png]" >&2
    exit 2
fi
out="${2:-$root/docs/screenshot.png}"
mkdir -p "$(dirname "$out")"
exec python3 "$root/tests/e2e/tervalo_e2e.py" --app "$build/app/tervalo" \
    --sim "$build/tools/relay-sim/tervalo-relay-sim" --out "$out" screenshot
