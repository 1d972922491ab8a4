// SPDX-License-Identifier: MIT
#pragma once
// Which process serves a device's endpoint: the peer's credentials on a connection of our own,
// as the kernel gives them (not what the peer says), and its name and command line from /proc.

#include <QString>

#include <optional>

namespace tervalo::mqtt {

struct HolderProcess
{
    qint64 pid = 0;
    QString name;        // /proc/<pid>/comm; empty when it cannot be read
    QString commandLine; // its arguments joined with blanks, shortened; empty as well

    // "tervalo-mqtt (pid 1234: tervalo-mqtt --port 5 ...)", or as much of it as is known.
    QString describe() const;
};

// What /proc says of process `pid`: its name and command line, as much as can be read.
HolderProcess processById(qint64 pid);

// The process listening at `address` (a local socket), or nothing when nobody answers within
// `timeoutMs` or the kernel does not say.
std::optional<HolderProcess> endpointHolderProcess(const QString &address, int timeoutMs);

} // namespace tervalo::mqtt
