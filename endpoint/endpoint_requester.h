// SPDX-License-Identifier: MIT
#pragma once
// The requester's side: a program that wants a device another Tervalo program holds sends its
// lines to the holder's endpoint and waits, for a bounded time, for the answer.
//
//   endpoint::Requester requester(devicePath);
//   if (requester.connectToHolder(200)) {           // a holder serves the device
//       const auto result = requester.send(line, 3000);
//       // result.delivered: an answer came (result.fault empty: the line went out whole);
//       // otherwise the holder went away or said nothing in time.
//   }
//   requester.watch();   // notices of every line that goes out arrive as lineSwitched()
//
// Notices that arrive while waiting for an answer are kept and signalled after it, in order.

#include "line_protocol.h"
#include "runtime_error.h"

#include <QObject>
#include <QString>

#include <memory>

class QLocalSocket;

namespace tervalo::endpoint {

class Requester : public QObject
{
    Q_OBJECT
public:
    explicit Requester(QString devicePath, QObject *parent = nullptr);
    ~Requester() override;

    // Connects to the holder of the device; false when nobody serves it (no endpoint, an
    // endpoint left behind by a holder that is gone, no runtime folder).
    bool connectToHolder(int timeoutMs);
    // Why the last connectToHolder() refused the endpoint it reached (on Windows: a pipe served
    // by another user, or one whose server cannot be told); empty otherwise.
    QString refusal() const { return m_refusal; }
    bool isConnected() const;
    void disconnectFromHolder();

    struct Result
    {
        bool delivered = false; // an answer came
        Fault fault;            // the holder's failure, when there was one
    };
    // Sends one line and waits for its answer, at most `timeoutMs`. Without an answer the
    // connection is dropped: the caller may try again elsewhere.
    Result send(const SwitchLine &line, int timeoutMs);

    // Asks for notices; they come as lineSwitched() while an event loop runs.
    bool watch();

    QString devicePath() const { return m_device; }

signals:
    void lineSwitched(const tervalo::endpoint::SwitchLine &line);
    // The holder went away (its program ended or stopped serving).
    void holderGone();

private:
    void readReplies();
    // Takes complete lines from the buffer; stops after an answer when `untilAnswer`.
    std::optional<Answer> takeLines(bool untilAnswer);

    QString m_device;
    std::unique_ptr<QLocalSocket> m_socket;
    // The connection let go last, deleted once it is safe: it may be inside its own signal now.
    std::unique_ptr<QLocalSocket> m_closed;
    QByteArray m_buffer;
    QString m_refusal;
    std::vector<SwitchLine> m_pendingNotices;
    bool m_waiting = false;
    // Answers still to come for watch requests: they come first, in order, and are no line's.
    int m_watchAnswers = 0;
};

} // namespace tervalo::endpoint
