// SPDX-License-Identifier: MIT
#pragma once
// What the holder keeps of each connection: shared by the holder's own files, no one else's.

#include "endpoint_holder.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <deque>
#include <optional>

namespace tervalo::endpoint {

struct Holder::Peer
{
    quint64 id = 0;
    QLocalSocket *socket = nullptr; // owned, deleted later: it may be inside its own signal
    QByteArray partial;             // what came after the last whole line
    std::deque<QByteArray> lines;   // whole lines not yet taken
    bool watching = false;
    bool closing = false;       // answered its last; no more is read
    std::optional<qint64> pid;  // its process, where the system tells it
    QElapsedTimer came;         // since it connected
    QElapsedTimer since;        // since it came, or last had a line taken in or answered
    QElapsedTimer partialSince; // since its partial line began (invalid: none)
    QByteArray refusal;         // no room for it: every line of it gets this answer
    int refusedAnswers = 0;
    qint64 served = 0;     // its lines that have had their turn
    bool awaiting = false; // a line of it waits in the keeper: its next lines wait behind it

    bool isIdle(quint64 serving) const
    {
        return !watching && lines.empty() && id != serving && refusal.isEmpty() && !awaiting;
    }
    bool isServable() const { return !lines.empty() && !awaiting; }
};

} // namespace tervalo::endpoint
