// SPDX-License-Identifier: MIT
#pragma once
// Where a device's endpoint is found. Every program of the user that resolves a port number to
// the same device arrives at the same name, whatever link or port number led it there.

#include <QString>
#include <QStringList>

#include <optional>

namespace tervalo::endpoint {

// The folder for the user's endpoints, or why there is none. On Linux: $XDG_RUNTIME_DIR when
// set and private (a folder of this user's, not a link, mode 0700 or less); else /run/user/<uid>
// when it is private as well; else <temp>/tervalo-<uid>, made with mode 0700 and refused when it
// is a link, belongs to someone else or is open to others. An XDG_RUNTIME_DIR passed over is
// said once per process (on Qt's warning channel). On Windows endpoints are named pipes and need
// no folder: the temporary folder is given.
struct RuntimeFolder
{
    QString path;   // empty when none can be used
    QString fault;  // why, when path is empty
    QString notice; // why XDG_RUNTIME_DIR was passed over, when it was
};
RuntimeFolder runtimeFolder();

// The endpoint's name for a device: its canonical path (links resolved) turned into one file
// name, e.g. /dev/ttyUSB0 -> "tervalo-dev_ttyUSB0". On Windows the user's SID is part of it,
// since pipe names are shared by every user: COM5 -> "tervalo-S-1-5-21-...-COM5".
QString endpointName(const QString &devicePath);

// The full server name to listen on or connect to: the runtime folder's socket on Linux, the
// pipe name on Windows. Empty when there is no runtime folder, or on Windows when the user's SID
// cannot be read (sharing is then off).
QString endpointAddress(const QString &devicePath, QString *fault = nullptr);

// The folder where a service serves the devices it holds to the people at the machine:
// $TERVALO_SHARED_DIR when set (none when it is set empty), else /run/tervalo. Its owner is the
// service's user, its group the one whose members may use the device anyway (dialout). None on
// Windows.
QString sharedFolder();

// What a shared folder is, or why it is no place to serve or look in: it must be a folder, not a
// link, and open for writing to no one but its owner and its group.
struct SharedFolder
{
    QString fault;       // empty when it may be used
    bool absent = false; // there is no such folder: nobody serves there
    quint32 owner = 0;
    quint32 group = 0;
};
SharedFolder inspectSharedFolder(const QString &folder);

// The folders of its own a holder serves in inside a shared folder when it cannot use an
// endpoint's name there (or its state file's): a member of the folder's group may make entries
// in the shared folder itself, at any name, but in none of these. Each is made by the holder with
// mkdtemp(3), "tervalo-serving.XXXXXX", so that nobody can take its name before it, mode 0750 and
// the shared folder's group. Only those of the shared folder's owner or root, not links and open
// for writing to nobody else, are listed.
QStringList servingFolders(const QString &shared);
// Such a folder of this user's in `shared`, made when there is none (its group `group`); empty,
// with why in `fault`, when none can be had.
QString ownServingFolder(const QString &shared, quint32 group, QString *fault = nullptr);

// Where a holder of the device may be found, in the order to look: the endpoint in the user's
// own runtime folder, then the one in `shared` (when given), then those in its serving folders
// that are there.
QStringList endpointAddresses(const QString &devicePath, const QString &shared = sharedFolder());

// The canonical path of a device (links resolved), or the path itself when it cannot be
// resolved.
QString canonicalDevice(const QString &devicePath);

// The file beside an endpoint where a holder that stopped left what it knew of each relay
// (empty on Windows, where a pipe has no folder beside it).
QString stateFile(const QString &address);

} // namespace tervalo::endpoint
