// SPDX-License-Identifier: MIT
#include "endpoint_requester.h"

#include "endpoint_location.h"

#include <QFileInfo>
#include <QLocalSocket>

#include <algorithm>

#ifdef Q_OS_WIN
#include "pipe_identity.h"
#endif
#ifdef Q_OS_LINUX
#include "endpoint_holder.h"

#include <QFile>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervalo::endpoint {

namespace {

// Nothing a holder says is longer than a line; more than this without a line end is no holder.
constexpr qsizetype kMostBuffered = 16 * kMaxLineLength;
// Reads taken at once before the caller's own work comes first again.
constexpr int kMostReadsAtOnce = 64;
// A deadline further off than this is sent as this far off: it must fit the protocol's digits.
constexpr qint64 kLongestDeadlineMs = 24LL * 60 * 60 * 1000;

// Hands each of what `pending` holds to `emitOne`, taken out first: a slot may add to it again,
// and what it adds waits for the next time.
template <typename Notice, typename Emit> void emitEach(std::vector<Notice> &pending, Emit emitOne)
{
    std::vector<Notice> taken;
    taken.swap(pending);
    for (const Notice &notice : taken)
        emitOne(notice);
}

RuntimeError notTakenInTime()
{
    return RuntimeError{errc::NotTaken, "No Tervalo program that holds the device took the line "
                                        "in time: it was not sent"};
}

RuntimeError goneBeforeTaken()
{
    return RuntimeError{errc::NotTaken, "The program that holds the device went away before it "
                                        "took the line: it was not sent"};
}

RuntimeError okWithoutTaken()
{
    return RuntimeError{errc::OutcomeUnknown,
                        "The program that holds the device answered \"ok\" without taking the "
                        "line first: whether it went out is not known"};
}

RuntimeError outcomeUnknown()
{
    return RuntimeError{errc::OutcomeUnknown,
                        "The program that holds the device took the line but gave no answer: "
                        "whether it went out is not known"};
}

#ifdef Q_OS_LINUX
QString groupName(quint32 gid)
{
    group entry{};
    group *found = nullptr;
    char buffer[4096];
    // getgrgid_r() also returns 0 when no group has this id, and then leaves found null, so both
    // are checked. An unknown group, or an entry too long for the buffer, is shown by its number
    // instead.
    if (::getgrgid_r(gid_t(gid), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}
#endif

} // namespace

Requester::Requester(QString devicePath, QObject *parent)
    : QObject(parent), m_device(std::move(devicePath)), m_sharedFolder(sharedFolder())
{
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &Requester::deadlineReached);
}

Requester::~Requester()
{
    m_deadlineTimer.stop();
    // The last switch-off is told before the connection's descriptor is closed.
    if (m_connectionHook && m_toldDescriptor >= 0)
        m_connectionHook(-1, 0);
    if (m_socket)
        m_socket->disconnect(this);
}

void Requester::setConnectionHook(ConnectionHook hook)
{
    m_connectionHook = std::move(hook);
    m_toldDescriptor = -1;
    m_toldOwed = -1;
    tellConnection();
}

void Requester::tellConnection()
{
    if (!m_connectionHook)
        return;
    const qintptr descriptor = isConnected() ? m_socket->socketDescriptor() : -1;
    const int owed = descriptor < 0 ? 0 : int(m_asked.size()) + (m_inFlight && !m_outcome ? 1 : 0);
    if (descriptor == m_toldDescriptor && owed == m_toldOwed)
        return;
    m_toldDescriptor = descriptor;
    m_toldOwed = owed;
    m_connectionHook(descriptor, owed);
}

bool Requester::connectToHolder(int timeoutMs)
{
    if (isConnected())
        return true;
    if (m_inFlight)
        return false;
    disconnectFromHolder();
    m_refusal.clear();
    m_address.clear();
    const QString own = endpointAddress(m_device);
    if (!own.isEmpty() && connectTo(own, false, timeoutMs))
        return true;
    if (m_sharedFolder.isEmpty())
        return false;
    const QString name = endpointName(m_device);
    if (connectTo(m_sharedFolder + QLatin1Char('/') + name, true, timeoutMs))
        return true;
    // A holder that could not use the endpoint's name there serves in a folder of its own.
    const QString refusal = m_refusal;
    for (const QString &folder : servingFolders(m_sharedFolder)) {
        const QString address = folder + QLatin1Char('/') + name;
        if (QFileInfo::exists(address) && connectTo(address, true, timeoutMs))
            return true;
    }
    if (m_refusal.isEmpty())
        m_refusal = refusal;
    return false;
}

bool Requester::connectTo(const QString &address, [[maybe_unused]] bool shared, int timeoutMs)
{
#ifdef Q_OS_LINUX
    SharedFolder folder;
    if (shared) {
        folder = inspectSharedFolder(m_sharedFolder);
        if (folder.absent)
            return false; // no service serves there
        if (!folder.fault.isEmpty()) {
            m_refusal = QStringLiteral("%1 is not looked in: %2").arg(m_sharedFolder, folder.fault);
            return false;
        }
    }
    // Only a socket itself is an endpoint: a link at its name may lead anywhere, to anyone's. (A
    // name this user may not even look at is left to the connection, which says why.)
    if (struct stat entry{};
        ::lstat(QFile::encodeName(address).constData(), &entry) == 0 && !S_ISSOCK(entry.st_mode))
        return false;
#endif
    m_socket = std::make_unique<QLocalSocket>();
    m_socket->connectToServer(address);
    if (m_socket->state() != QLocalSocket::ConnectedState &&
        !m_socket->waitForConnected(timeoutMs)) {
#ifdef Q_OS_LINUX
        if (shared && m_socket->error() == QLocalSocket::SocketAccessError)
            m_refusal = QStringLiteral("%1 serves the device but not to this user: only root, "
                                       "its owner and the members of group %2 may use it")
                            .arg(address, groupName(folder.group));
#endif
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
#ifdef Q_OS_LINUX
    if (shared) {
        // In a shared folder the folder's group may make sockets too: only its owner's (the
        // service's), root's or this user's own holder is one; anyone else's is a squatter and
        // gets not a byte.
        const auto server = peerCredentials(m_socket->socketDescriptor());
        if (!server ||
            (server->uid != 0 && server->uid != ::geteuid() && server->uid != folder.owner)) {
            m_refusal = server ? QStringLiteral("%1 is served by user %2, not by the owner of %3: "
                                                "it is not used")
                                     .arg(address)
                                     .arg(server->uid)
                                     .arg(m_sharedFolder)
                               : QStringLiteral("%1: who serves it cannot be told: it is not used")
                                     .arg(address);
            m_socket->abort();
            m_socket.reset();
            return false;
        }
    }
#endif
    m_address = address;
    m_gone = false;
    tellConnection();
    connect(m_socket.get(), &QLocalSocket::readyRead, this, &Requester::readReplies);
    connect(m_socket.get(), &QLocalSocket::disconnected, this, [this] {
        if (m_inFlight && m_async) {
            drain(); // what came before the close is still the holder's word
            settle(true);
        } else if (!m_inFlight) {
            m_gone = true;
            emit holderGone();
        }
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
    // The last switch-off must not write to a descriptor that is closed, or taken again.
    if (m_connectionHook && m_toldDescriptor >= 0) {
        m_toldDescriptor = -1;
        m_toldOwed = 0;
        m_connectionHook(-1, 0);
    }
    m_socket->disconnect(this);
    m_socket->abort();
    m_closed = std::move(m_socket);
    m_buffer.clear();
    m_asked.clear();
    m_watching = false;
}

void Requester::dropConnection()
{
    if (!m_socket)
        return;
    disconnectFromHolder();
    m_gone = true;
    // While a line is on its way its outcome is told first; holderGone() follows it.
    if (!m_inFlight)
        emit holderGone();
}

void Requester::takeLines()
{
    for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        const Reply reply = parseReply(line);
        if (const auto *notice = std::get_if<Notice>(&reply)) {
            m_pendingNotices.push_back(notice->line);
        } else if (const auto *state = std::get_if<StateNotice>(&reply)) {
            m_pendingStates.push_back(state->states);
            m_knownRelays = state->relays;
        } else if (const auto *rules = std::get_if<RulesNotice>(&reply)) {
            m_pendingRules.push_back(*rules);
        } else if (std::holds_alternative<Taken>(reply)) {
            m_taken = m_taken || m_inFlight;
        } else if (const auto *answer = std::get_if<Answer>(&reply)) {
            if (!m_asked.empty()) {
                // The answer to a watch or a rules request, which came first. An error to a watch
                // is a watch refused; one to "rules" is an older holder's that does not know it.
                const Asked asked = m_asked.front();
                m_asked.pop_front();
                if (asked == Asked::Watch) {
                    m_watching = !answer->result;
                    if (answer->result)
                        m_pendingRefusals.push_back(*answer->result);
                }
            } else if (m_inFlight && !m_outcome) {
                // The holder's own "not sent" is as final as a deadline that passed untaken. Every
                // line sent here has a deadline: its "ok" counts only after its "taken".
                const bool notTaken = answer->result && answer->result->number == errc::NotTaken;
                if (!answer->result && !m_taken)
                    m_outcome = Result{Result::Outcome::Unknown, okWithoutTaken()};
                else
                    m_outcome =
                        Result{notTaken ? Result::Outcome::NotTaken : Result::Outcome::Answered,
                               answer->result};
            }
        }
    }
}

bool Requester::takeAvailable()
{
    // Whole lines are taken out before the bound applies: a burst of many short notices is no
    // misbehaviour, only a line without an end is.
    while (m_socket && m_socket->bytesAvailable() > 0) {
        m_buffer += m_socket->read(kMostBuffered);
        takeLines();
        tellConnection();
        if (m_buffer.size() > kMostBuffered) {
            dropConnection();
            return false;
        }
    }
    return m_socket != nullptr;
}

bool Requester::drain()
{
    for (int reads = 0; m_socket && reads < kMostReadsAtOnce; ++reads) {
        if (m_socket->bytesAvailable() == 0 &&
            (m_socket->state() != QLocalSocket::ConnectedState || !m_socket->waitForReadyRead(0)))
            break;
        if (!takeAvailable())
            return false;
    }
    if (m_afterDrain)
        m_afterDrain();
    return isConnected();
}

Requester::Result Requester::finish(Result::Outcome outcome, Fault fault)
{
    Result result;
    if (m_outcome) {
        result = *m_outcome; // the holder's word decides
    } else {
        result.outcome = outcome;
        result.fault = std::move(fault);
    }
    // Without the holder's word the line's answer may still come: it must not be taken for
    // the next line's.
    if (!m_outcome)
        disconnectFromHolder();
    m_inFlight = false;
    m_inGrace = false;
    m_taken = false;
    m_outcome.reset();
    m_deadlineTimer.stop();
    tellConnection();
    return result;
}

void Requester::emitNotices()
{
    emitEach(m_pendingStates, [this](const RelayStates &state) { emit statesKnown(state); });
    emitEach(m_pendingNotices, [this](const SwitchLine &notice) { emit lineSwitched(notice); });
    emitEach(m_pendingRefusals,
             [this](const RuntimeError &refusal) { emit watchRefused(refusal); });
    emitEach(m_pendingRules,
             [this](const RulesNotice &notice) { emit rulesKnown(notice.owner, notice.rules); });
}

Requester::Result Requester::send(const SwitchLine &line, QDeadlineTimer deadline,
                                  std::optional<int> forMs)
{
    if (!request(line, deadline, forMs))
        return Result{Result::Outcome::NotTaken, goneBeforeTaken()};
    Result result = waitHere();
    emitNotices();
    if (!m_socket)
        emit holderGone();
    return result;
}

void Requester::waitForAnswer()
{
    if (!m_inFlight || !m_async)
        return;
    const Result result = waitHere();
    emitNotices();
    emit answered(result);
    if (!m_socket)
        emit holderGone();
}

Requester::Result Requester::waitHere()
{
    m_async = false;
    m_deadlineTimer.stop(); // waited for here
    QDeadlineTimer grace = QDeadlineTimer::Forever;
    while (!m_outcome) {
        // The clock first, then the socket: a "taken" sent before the deadline is in the socket
        // by the time the deadline is seen to have passed.
        const bool expired = m_deadline.hasExpired();
        if (!drain() || m_outcome)
            break;
        if (expired) {
            if (!m_taken)
                break;
            if (grace.isForever())
                grace = QDeadlineTimer(kTakenGraceMs);
            if (grace.hasExpired())
                break;
        }
        const QDeadlineTimer &until = m_deadline.hasExpired() ? grace : m_deadline;
        if (m_socket && m_socket->bytesAvailable() == 0)
            m_socket->waitForReadyRead(int(std::max<qint64>(until.remainingTime(), 0)));
    }
    return settledResult();
}

bool Requester::request(const SwitchLine &line, QDeadlineTimer deadline, std::optional<int> forMs)
{
    if (m_inFlight || !isConnected())
        return false;
    const qint64 latest = QDeadlineTimer(kLongestDeadlineMs).deadline();
    m_deadline = deadline.deadline() > latest ? QDeadlineTimer(kLongestDeadlineMs) : deadline;
    m_inFlight = true;
    m_async = true;
    m_taken = false;
    m_outcome.reset();
    tellConnection(); // before the line goes: its answer is owed from then on
    m_socket->write(formatRequest(LineRequest{line, m_deadline.deadline(), forMs}));
    m_socket->flush();
    m_deadlineTimer.start(int(std::max<qint64>(m_deadline.remainingTime(), 0)));
    return true;
}

Requester::Result Requester::settledResult()
{
    // Without an outcome from the holder, a line it took is Unknown even if the holder is gone
    // now; a line it did not take is NotTaken, and the connection decides which text is given.
    const bool taken = m_taken;
    const bool connected = isConnected();
    return finish(taken ? Result::Outcome::Unknown : Result::Outcome::NotTaken,
                  taken       ? outcomeUnknown()
                  : connected ? notTakenInTime()
                              : goneBeforeTaken());
}

void Requester::deadlineReached()
{
    settle(false);
}

void Requester::settle(bool holderSilent)
{
    if (!m_inFlight || !m_async)
        return;
    const bool expired = m_deadline.hasExpired(); // before the socket is read: see waitHere
    if (!holderSilent)
        drain();
    if (!m_outcome && !holderSilent && isConnected()) {
        if (!expired) {
            m_deadlineTimer.start(int(std::max<qint64>(m_deadline.remainingTime(), 0)));
            return;
        }
        if (m_taken && !m_inGrace) {
            m_inGrace = true;
            m_deadlineTimer.start(kTakenGraceMs); // it is being written: a little longer
            return;
        }
    }
    const Result result = settledResult();
    emitNotices();
    emit answered(result);
    if (!m_socket)
        emit holderGone();
}

bool Requester::watch()
{
    // Behind a line on its way, the line's answer would be taken for the watch's.
    if (!isConnected() || m_inFlight)
        return false;
    m_asked.push_back(Asked::Watch);
    tellConnection();
    m_socket->write(formatWatch());
    return m_socket->flush() || m_socket->bytesToWrite() == 0;
}

bool Requester::askRules()
{
    // As for a watch: behind a line on its way, the line's answer would be taken for this one's.
    if (!isConnected() || m_inFlight)
        return false;
    m_asked.push_back(Asked::Rules); // its "ok", or an older holder's error 5
    tellConnection();
    m_socket->write(formatRulesRequest());
    return m_socket->flush() || m_socket->bytesToWrite() == 0;
}

void Requester::readReplies()
{
    if (!m_socket || (m_inFlight && !m_async))
        return; // send() reads its own answer
    if (!takeAvailable()) {
        settle(true);
        return;
    }
    if (m_inFlight && m_outcome) {
        const Result result = finish(Result::Outcome::Answered, std::nullopt);
        emitNotices();
        emit answered(result);
        return;
    }
    emitNotices();
}

} // namespace tervalo::endpoint
