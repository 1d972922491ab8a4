// SPDX-License-Identifier: MIT
#pragma once
// One bridge per board: a lock (flock) on a file named after the device (its canonical path, as
// its endpoint is) taken before the board or the broker is touched, in every place another
// bridge for the device could meet it: the user's runtime folder, the shared folder the bridge
// serves in, and the system's lock folder (/run/lock, where every user may make files, as the
// serial port's own lock files are), so that two bridges of any users, with or without a
// shared folder, for the same device by any port number or link, cannot both have it. A lock
// file in the system's folder is believed only from root, this user, or a user who may open the
// device (its owner or a member of its group). A port that names no device at start is locked by
// its number instead, and the device it names once it is there is locked before it is opened
// (Bridge::Config::claimDevice). The kernel lets the locks go when the holder ends, however it
// ends.

#include <QString>

#include <vector>

namespace tervalo::mqtt {

class BridgeLock
{
public:
    enum class Outcome
    {
        Taken,
        HeldByAnother, // another bridge runs for the device: `otherPid` says which, when known
        NoPlace,       // a lock that could not be taken (no runtime folder, a file of another
                       // user's at its name): `fault`; any other is held all the same
    };

    BridgeLock() = default;
    ~BridgeLock();
    BridgeLock(const BridgeLock &) = delete;
    BridgeLock &operator=(const BridgeLock &) = delete;

    // Takes the locks for `device` (canonical), or for `port` when `device` is empty, at once or
    // not at all. NoPlace when none at all could be taken; taken() says whether any was.
    Outcome take(const QString &device, int port, const QString &sharedFolder);
    bool taken() const { return !m_fds.empty(); }

    qint64 otherPid() const { return m_otherPid; }
    QString fault() const { return m_fault; }

private:
    Outcome takeIn(const QString &path);
    // The same in the system's lock folder, where the file may be another user's.
    Outcome takeInSystem(const QString &path, const QString &device);

    std::vector<int> m_fds;
    qint64 m_otherPid = 0;
    QString m_fault;
};

} // namespace tervalo::mqtt
