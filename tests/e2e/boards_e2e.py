#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program tests of the board kinds that are not ff, against the simulator speaking each:
the window on a CH340 (a0) board, and on a Modbus board with its read-back, a silent board and
tervalo-switch forwarded to the window that holds it. Command line and exit statuses as in
sharing_e2e.py.

    boards_e2e.py --app PREFIX/bin/tervalo --sim tervalo-relay-sim CASE
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sharing_e2e as sharing  # noqa: E402
import tervalo_e2e as e2e  # noqa: E402
from tervalo_e2e import ALL_ON, Simulator, check, expect_more, relay_centre, wait_for  # noqa: E402


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return [crc & 0xFF, crc >> 8]


def hexes(data):
    return [f"{b:02x}" for b in data]


def a0(relay, on):
    state = 1 if on else 0
    return hexes([0xA0, relay, state, (0xA0 + relay + state) & 0xFF])


def a0_all(on):
    return [b for relay in range(1, 9) for b in a0(relay, on)]


def modbus(frame):
    return hexes(frame + crc16(frame))


def write_coil(relay, on, address=1):
    return modbus([address, 0x05, 0, relay - 1, 0xFF if on else 0, 0])


def write_all(on, address=1, coils=8):
    return modbus([address, 0x0F, 0, 0, 0, coils, 1, ((1 << coils) - 1) if on else 0])


def read_coils(address=1, coils=8):
    return modbus([address, 0x01, 0, 0, 0, coils])


def case_board_a0_window(c):
    """A CH340 board: each click one four-byte frame with its checksum, "all" eight frames, a
    tervalo-switch line framed by the window that holds the port, and the close's frames."""
    c.store(PortS=1, Placa="a0")
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map, board="a0")
    app = c.start_window("a0")
    app.click_client(relay_centre(0))
    sent = expect_more(sim, [], a0(1, True), "relay 1 clicked")
    app.click_client(ALL_ON)
    sent = expect_more(sim, sent, a0_all(True), "All ON")
    app.click_client(relay_centre(0))
    sent = expect_more(sim, sent, a0(1, False), "relay 1 clicked again")
    wait_for("the window's endpoint", c.endpoints)
    rc, out, err = c.run_switch("--port", "1", "3", "off")
    check(rc == 0, f"tervalo-switch 3 off: {rc} {out}{err}")
    sent = expect_more(sim, sent, a0(3, False), "tervalo-switch 3 off through the window")
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    expect_more(sim, sent, a0(1, False) + a0_all(False), "Inchide")
    summary = sim.stop()
    check(summary == "lines 20, bad bytes 0, relays: 0 0 0 0 0 0 0 0", summary)


def case_board_modbus_window(c):
    """A Modbus board: the coils read when the port opens show a relay switched at the board, a
    silent board is said once, costs one answer time a click and leaves the relays it was asked
    for unknown until the board answers and is read, tervalo-switch goes through the window as a
    Modbus request, and the close writes relay 1 off and all coils off."""
    c.store(PortS=1, Placa="modbus")
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map, board="modbus", commands=True)
    sim.command("set 4 on")
    app = c.start_window("modbus")
    off = sharing.relay_picture(app, 3)
    app.click_client(relay_centre(0))
    sent = expect_more(sim, [], read_coils() + write_coil(1, True), "relay 1 clicked")
    wait_for("relay 4 to show on, as read from the board",
             lambda: sharing.relay_picture(app, 3) != off)

    sim.command("fault silence")
    before = sharing.relay_picture(app, 1)
    on = sharing.relay_picture(app, 0)
    app.click_client(relay_centre(1))
    sent = expect_more(sim, sent, write_coil(2, True), "relay 2 to a silent board")
    app.dismiss_boxes(count=1)
    # No read follows in the same click (it would wait as long again): whether the board
    # switched relay 2 is not known, and its picture says so.
    wait_for("relay 2 to show unknown",
             lambda: sharing.relay_picture(app, 1) not in (before, on))
    # Said once: the next click on the silent board opens no box, so the click after it gets
    # through to the board once it answers again.
    app.click_client(relay_centre(2))
    sent = expect_more(sim, sent, write_coil(3, True), "relay 3 to a silent board")
    sim.command("fault none")
    app.click_client(relay_centre(4))
    # The read owed since relays 2 and 3 went unknown follows the first line the board answers.
    sent = expect_more(sim, sent, write_coil(5, True) + read_coils(),
                       "relay 5 once the board answers, and the read owed")
    check(not app.boxes(), "a box for the silent board's second request")
    wait_for("relay 2 to show off, as read from the board",
             lambda: sharing.relay_picture(app, 1) == before)

    wait_for("the window's endpoint", c.endpoints)
    rc, out, err = c.run_switch("--port", "1", "6", "on")
    check(rc == 0, f"tervalo-switch 6 on: {rc} {out}{err}")
    sent = expect_more(sim, sent, write_coil(6, True), "tervalo-switch 6 on through the window")
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    expect_more(sim, sent, write_coil(1, False) + write_all(False), "Inchide")
    summary = sim.stop()
    check(summary.endswith("bad bytes 0, relays: 0 0 0 0 0 0 0 0"), summary)


def case_board_four_relays_window(c):
    """A four-relay Modbus board: the pictures of relays 5 to 8 are disabled (a click on one sends
    nothing), All ON is one write of the four coils, and the close switches relays 1 to 4 off in
    frames the board takes."""
    c.store(PortS=1, Placa="modbus:1:4")
    c.start_desktop()
    sim = c.sim = Simulator(c.args.sim, c.work, c.port_map, board="modbus:1:4")
    app = c.start_window("modbus4")
    # Both off; the absent relay's picture is drawn disabled.
    check(sharing.relay_picture(app, 4) != sharing.relay_picture(app, 3),
          "relay 5's picture looks like relay 4's: not disabled")
    app.click_client(relay_centre(4))
    app.click_client(ALL_ON)
    sent = expect_more(sim, [], read_coils(coils=4) + write_all(True, coils=4),
                       "a click on relay 5, then All ON")
    check(not app.boxes(), "a box after a click on an absent relay")
    app.click_menu("Inchide")
    check(app.wait_exit() == 0, "tervalo did not exit cleanly")
    expect_more(sim, sent, write_coil(1, False) + write_all(False, coils=4), "Inchide")
    summary = sim.stop()
    check(summary.endswith("bad bytes 0, relays: 0 0 0 0 0 0 0 0"), summary)


CASES = {
    "board_four_relays_window": case_board_four_relays_window,
    "board_a0_window": case_board_a0_window,
    "board_modbus_window": case_board_modbus_window,
}


def main():
    return e2e.case_main(__doc__, CASES, sharing.Case)


if __name__ == "__main__":
    sys.exit(main())
