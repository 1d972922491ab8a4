// SPDX-License-Identifier: MIT
#pragma once
// What the state files say of a device: the line that records which device a holder served,
// and the trusted reading of a state file that it shares with the states themselves.

#include "device_identity.h"
#include "endpoint_location.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tervalo::endpoint {

// The state file's line that records `devicePath`'s device as it is now ("device RDEV TIME",
// with the USB adapter's ids, socket and serial number); empty when there is no such device.
QByteArray deviceNode(const QString &devicePath);

// The first `most` bytes of the state file at `path` when it may be believed: a regular file,
// not reached through a link, that this user, root or the owner of its folder (a service serving
// in a shared folder) wrote; otherwise empty. `modified` receives the time it was written, in
// nanoseconds since the epoch.
std::optional<QByteArray> readStateFileText(const QString &path, qint64 most,
                                            qint64 *modified = nullptr);

// The device that the newest state file of `devicePath` (in the user's runtime folder or the
// shared folder) records, and when it was written: what the last Tervalo program to serve the
// device had open. Empty when none records one.
std::optional<RecordedDevice> recordedDevice(const QString &devicePath,
                                             const QString &shared = sharedFolder());

} // namespace tervalo::endpoint
