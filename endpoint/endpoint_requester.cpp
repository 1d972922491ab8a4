// SPDX-License-Identifier: MIT
#include "endpoint_requester.h"

#include "endpoint_location.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif

namespace tervalo::endpoint {

Requester::Requester(QString devicePath, QObject *parent)
    : QObject(parent), m_device(std::move(devicePath))
{
}

Requester::~Requester() = default;

bool Requester::connectToHolder(int timeoutMs)
{
    if (isConnected())
        return true;
    disconnectFromHolder();
    m_refusal.clear();
    const QString address = endpointAddress(m_device);
    if (address.isEmpty())
        return false;
    m_socket = std::make_unique<QLocalSocket>();
    m_socket->connectToServer(address);
    if (m_socket->state() != QLocalSocket::ConnectedState &&
        !m_socket->waitForConnected(timeoutMs)) {
        m_socket.reset();
        return false;
    }
#ifdef Q_OS_WIN
    // A pipe served by another user is no holder: not a byte goes to it.
    if (!isServedByCurrentUser(m_socket->socketDescriptor(), address, &m_refusal)) {
        m_socket->abort();
        m_socket.reset();
        return false;
    }
#endif
    connect(m_socket.get(), &QLocalSocket::readyRead, this, &Requester::readReplies);
    connect(m_socket.get(), &QLocalSocket::disconnected, this, [this] {
        if (!m_waiting)
            emit holderGone();
    });
    return true;
}

bool Requester::isConnected() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void Requester::disconnectFromHolder()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_closed = std::move(m_socket);
    m_buffer.clear();
    m_watchAnswers = 0;
}

std::optional<Answer> Requester::takeLines(bool untilAnswer)
{
    for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        auto reply = parseReply(line);
        if (auto *notice = std::get_if<Notice>(&reply)) {
            m_pendingNotices.push_back(notice->line);
        } else if (auto *answer = std::get_if<Answer>(&reply)) {
            if (m_watchAnswers > 0)
                --m_watchAnswers; // the answer to a watch, which came first
            else if (untilAnswer)
                return std::move(*answer);
        }
    }
    return std::nullopt;
}

Requester::Result Requester::send(const SwitchLine &line, int timeoutMs)
{
    Result result;
    if (!isConnected())
        return result;
    m_waiting = true;
    const QDeadlineTimer deadline(timeoutMs);
    m_socket->write(formatRequest(line));
    m_socket->flush();
    std::optional<Answer> answer = takeLines(true);
    while (!answer && isConnected() && !deadline.hasExpired()) {
        if (m_socket->bytesAvailable() == 0 &&
            !m_socket->waitForReadyRead(int(deadline.remainingTime())))
            break;
        m_buffer += m_socket->readAll();
        if (m_buffer.size() > 16 * kMaxLineLength)
            break; // nothing a holder says is that long without a line end
        answer = takeLines(true);
    }
    if (m_socket && !answer) // whatever came after the close is still read
        m_buffer += m_socket->readAll(), answer = takeLines(true);
    m_waiting = false;
    if (answer) {
        result.delivered = true;
        result.fault = answer->result;
    } else {
        disconnectFromHolder();
    }
    // Notices that came meanwhile, after the answer, in the order they came.
    std::vector<SwitchLine> notices;
    notices.swap(m_pendingNotices);
    for (const SwitchLine &notice : notices)
        emit lineSwitched(notice);
    if (!answer)
        emit holderGone();
    return result;
}

bool Requester::watch()
{
    if (!isConnected())
        return false;
    m_socket->write(formatWatch());
    ++m_watchAnswers;
    return m_socket->flush() || m_socket->bytesToWrite() == 0;
}

void Requester::readReplies()
{
    if (m_waiting || !m_socket)
        return; // send() reads its own answer
    m_buffer += m_socket->readAll();
    if (m_buffer.size() > 16 * kMaxLineLength) {
        disconnectFromHolder();
        emit holderGone();
        return;
    }
    takeLines(false);
    std::vector<SwitchLine> notices;
    notices.swap(m_pendingNotices);
    for (const SwitchLine &notice : notices)
        emit lineSwitched(notice);
}

} // namespace tervalo::endpoint
