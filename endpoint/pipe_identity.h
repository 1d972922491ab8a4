// SPDX-License-Identifier: MIT
#pragma once
// Whose a named pipe is, on Windows. Pipe names are one namespace for every user of the machine,
// and whoever creates a name first decides who may use it. So the holder claims its pipe for its
// user alone before anyone can serve it, and a requester makes sure that the program at the
// other end runs as the same user before it sends a byte.

#include <QString>
#include <QtGlobal>

class QObject;

namespace tervalo::endpoint {

// This process's user as a SID string ("S-1-5-21-..."); empty, with the reason in `fault`, when
// it cannot be read. Read once per process.
QString currentUserSid(QString *fault = nullptr);

// Makes the first instance of the pipe `pipeName` ("tervalo-..." or "\\.\pipe\tervalo-...") with
// an access list for this user alone, closed to remote clients, and keeps it until `owner` is
// destroyed. Call it before QLocalServer::listen on the same name: its instances then join this
// pipe. False, with the reason in `fault`, when the name exists already (whoever made it) or
// cannot be made.
bool claimPipeName(const QString &pipeName, QObject *owner, QString *fault);

// The user (a SID string) that the server of the connected pipe runs as, for the client handle
// `pipe`; empty, with the reason in `fault`, when that cannot be told.
QString pipeServerUser(qintptr pipe, QString *fault = nullptr);

// Whether the server of the connected pipe `pipe` (a client handle, QLocalSocket's
// socketDescriptor()) runs as this process's user. False when it does not or when that cannot be
// told, with the reason in `fault` naming `pipeName`.
bool isServedByCurrentUser(qintptr pipe, const QString &pipeName, QString *fault);

} // namespace tervalo::endpoint
