#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tervalo-mqtt against a Mosquitto of its own on 127.0.0.1 (never the system's):
#   1. a set published at QoS 1 to the third byte at a pseudo-terminal, N times (default 1000),
#      beside the floor of mosquitto_sub piped into a small writer; median, p99 and maximum;
#   2. B bridges (default 50) with B simulated boards on one broker, R rounds (default 20) of
#      one command to every board: each board must get its own lines only; the bridges' memory
#      and the broker's CPU.
#
#   bash bench/mqtt.sh [N] [B] [R]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_mqtt >/dev/null
bridge="$build/tervalo/mqtt/tervalo-mqtt"
sim="$build/tervalo/tools/relay-sim/tervalo-relay-sim"
echo "Set to third byte, QoS 1, loopback:"
"$build/bench_mqtt" latency "$bridge" "${1:-1000}"
echo
echo "Bridges and boards on one broker:"
"$build/bench_mqtt" scale "$bridge" "$sim" "${2:-50}" "${3:-20}"
