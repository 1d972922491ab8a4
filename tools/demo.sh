#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tervalo against a simulated relay board, on a throw-away configuration folder:
#   tools/demo.sh <build-dir>
# The simulator stands in for the board as port 101 and shows the eight relays on this terminal;
# clicking a relay in the window switches it there, and closing the window switches all off.
# Port 101 is above the fixed scheme's ports (1 to 96): when the simulator has gone first (Ctrl-C
# here reaches both), the window's closing lines find no device, never the machine's own
# serial port.
# Nothing of the user's own configuration is read or written.
set -euo pipefail

build="${1:-}"
if [ -z "$build" ] || [ "$build" = "-h" ] || [ "$build" = "--help" ]; then
    echo "usage: tools/demo.sh <build-dir>" >&2
    exit 2
fi
app="$build/app/tervalo"
sim="$build/tools/relay-sim/tervalo-relay-sim"
for program in "$app" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; build first (bash tools/dev.sh start does both)" >&2
        exit 1
    fi
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<EOF
demo: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), and Tervalo is a
window. Run the demo from a desktop session, or over SSH with X forwarding (ssh -X). On a
machine without any screen it can still run on a virtual display, where the window cannot be
seen or clicked but closing it (xdotool, wmctrl) shows the simulator at work:
    xvfb-run -a tools/demo.sh $build
EOF
    exit 1
fi

port=101
cfg="$(mktemp -d "${TMPDIR:-/tmp}/tervalo-demo.XXXXXX")"
sim_pid=""
finished=""

stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true # it prints its summary as it ends
        sim_pid=""
    fi
}

cleanup() {
    stop_simulator
    if [ -z "$finished" ] && [ -s "$cfg/relay-sim.log" ]; then
        echo "--- simulator log"
        cat "$cfg/relay-sim.log"
    fi
    rm -rf "$cfg"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mkdir -p "$cfg/Tervalo"
printf '[Acces]\nPortS=%s\n' "$port" >"$cfg/Tervalo/Tervalo.conf"

echo "Tervalo demo: a simulated relay board as port $port, settings in $cfg"
echo "Click the relays in the Tervalo window; close the window to end the demo."
"$sim" --port-map "$cfg/Tervalo/ports" --port "$port" --log "$cfg/relay-sim.log" &
sim_pid=$!

# The simulator links COM$port once its pseudo-terminal is ready.
for _ in $(seq 100); do
    [ -L "$cfg/Tervalo/ports/COM$port" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        sim_pid=""
        echo "demo: the simulator did not start" >&2
        exit 1
    fi
    sleep 0.05
done
if [ ! -L "$cfg/Tervalo/ports/COM$port" ]; then
    echo "demo: the simulator did not link COM$port in time" >&2
    exit 1
fi

status=0
XDG_CONFIG_HOME="$cfg" "$app" 2>"$cfg/tervalo.err" || status=$?
stop_simulator

echo "--- simulator log"
cat "$cfg/relay-sim.log"
finished=1
if [ "$status" -ne 0 ]; then
    echo "demo: tervalo ended with status $status" >&2
    cat "$cfg/tervalo.err" >&2
    exit "$status"
fi
