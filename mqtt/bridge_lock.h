// SPDX-License-Identifier: MIT
#pragma once
// One bridge per board: a lock on a file named after the device (its canonical path, as its
// endpoint is) in the user's runtime folder and in the shared folder the bridge serves in, taken
// with flock() before the board or the broker is touched. Two bridges started
// at the same moment, for the same device by any port number or link, cannot both have it; the
// kernel lets it go when the holder ends, however it ends.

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

    // Takes the locks for `device`, at once or not at all.
    Outcome take(const QString &device, const QString &sharedFolder);

    qint64 otherPid() const { return m_otherPid; }
    QString fault() const { return m_fault; }

private:
    Outcome takeIn(const QString &path);

    std::vector<int> m_fds;
    qint64 m_otherPid = 0;
    QString m_fault;
};

} // namespace tervalo::mqtt
