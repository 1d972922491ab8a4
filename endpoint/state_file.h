// SPDX-License-Identifier: MIT
#pragma once
// The state file: what the last Tervalo program to hold a device told each of its relays, left
// beside the device's endpoint (stateFile()) when it stops serving, and read by a holder that
// starts, a window that does not hold the device and `tervalo-switch --state`.
//
// Its lines ("key words..."; the first two in this order, the others in any order, and lines
// with keys not known here are passed over, so that the format can grow):
//
//   state on off unknown unknown off off off off [read]   as the line protocol says it
//   device 34816 1766068210.123456789 ...                 the device it is for (device_record.h)
//   written 2026-12-18T14:30:10.123Z                      when it was written (UTC)
//   serving 4242                                          (while a holder serves) its process
//
// A holder writes it when it begins to serve, again within kStateFileDelayMs of each change,
// with "serving", and a last time without "serving" when it stops: a file that still names a
// process was left by a holder that ended (killed) or stopped while it held the device.
//
// A file is believed only for the very device node it names: a pseudo-terminal's number taken
// again, or an adapter plugged in again, is another device.

#include "device_record.h"
#include "line_protocol.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tervalo::endpoint {

// How long a holder may keep a change of what it knows before it is in its state file: a burst
// of lines costs one write.
inline constexpr int kStateFileDelayMs = 50;

// What a state file says.
struct LeftStates
{
    RelayStates states;
    bool read = false;     // read from the board by the program that left it, nothing told since
    QDateTime written;     // invalid when the file does not say
    QString path;          // the file
    qint64 servingPid = 0; // the holder that wrote it was serving still (0: it had stopped)
    int relays = 8;        // the board's own; the others are absent
};

// The file's text for `states` of the device recorded as `node` (deviceNode()), written at
// `written`; relays past `relays` (the board's own) are absent.
QByteArray formatStateFile(const RelayStates &states, bool read, const QByteArray &node,
                           const QDateTime &written, qint64 servingPid = 0, int relays = 8);

// Writes the state file beside the endpoint `address` for the device recorded as `node`: made anew
// under a name of its own and renamed into place, so a link left at its name is replaced, not
// followed. With `sharedGroup` the folder's group may read it; `servingPid` is the holder's process
// while it serves (0 once it stops). False when it could not be written, and then why in `fault`.
bool writeStateFile(const QString &address, const QByteArray &node, const RelayStates &states,
                    bool read, std::optional<quint32> sharedGroup, qint64 servingPid = 0,
                    int relays = 8, QString *fault = nullptr);

// What the state file beside `address` says of `devicePath`; empty when there is none, it cannot
// be read or trusted, or it was left for another device of the same name.
std::optional<LeftStates> readLeftStates(const QString &address, const QString &devicePath);

// The newest of the state files beside `addresses` that speak of `devicePath`.
std::optional<LeftStates> newestLeftStates(const QStringList &addresses, const QString &devicePath);

// What the state file beside `address` says of each relay (readLeftStates, states only).
std::optional<RelayStates> readStateFile(const QString &address, const QString &devicePath);

} // namespace tervalo::endpoint
