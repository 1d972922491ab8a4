// SPDX-License-Identifier: MIT
#pragma once
// What a bridge with "--at-start restore" re-applies when it starts: the states it last published,
// in a small file of its own per port in its state folder (the service's StateDirectory, since
// /run does not survive a reboot), never the broker's retained states, which any client allowed
// to publish there could set.
//
//   state on off off unknown off off off off      relay 1 first, as the line protocol says it
//   written 2026-12-18T14:30:10.123Z              when (UTC); for the one who reads it
//
// A relay that was on only for a while (a timed line's "on" whose "off" was pending, a relay
// under a longest on-time) is written off: its "on" is never restored. The file is made anew and
// renamed into place, synced before the rename, so a power cut leaves the old file or the new
// one, never half of one. It is believed only when it is a regular file of the bridge's own user,
// not reached through a link, and at most kMostRestoreText bytes.

#include "line_protocol.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace tervalo::mqtt {

inline constexpr qsizetype kMostRestoreText = 1024;

// "port5.state" in `folder`.
QString restoreFilePath(const QString &folder, int port);

// The file's text for `states`.
QByteArray formatRestoreText(const endpoint::RelayStates &states);
// The states a file's text holds, or why it is no such file (in words, for the log).
std::variant<endpoint::RelayStates, QString> parseRestoreText(const QByteArray &text);

// What reading the file found.
struct RestoreRead
{
    std::optional<endpoint::RelayStates> states; // empty: nothing to restore (all off)
    QString problem; // why a file that is there is not used; empty when there is none, or it is
};
RestoreRead readRestoreFile(const QString &path);

// Writes the file (its folder made first, for this user only); false, with why, when it cannot
// be written.
bool writeRestoreFile(const QString &path, const endpoint::RelayStates &states, QString *fault);

} // namespace tervalo::mqtt
