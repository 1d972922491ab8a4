// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "durations.h"
#include "endpoint_location.h"
#include "restore_file.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tervalo::mqtt {

namespace {

constexpr int kStopMs = 2000;
// How often a board that is gone is looked for.
constexpr int kBoardWatchMs = 500;
// How long an endpoint that could not be had is left before serving is tried again.
constexpr int kServeRetryMs = 5000;
// Commands read while a line waits for the board, kept for their turn.
constexpr int kMostQueued = 64;

} // namespace

QString describeLine(const endpoint::SwitchLine &line, const board::Board &board)
{
    const QString what =
        line.relay == 0 ? QStringLiteral("all relays") : QStringLiteral("relay %1").arg(line.relay);
    const QString state = line.on ? QStringLiteral("on") : QStringLiteral("off");
    const std::array<std::uint8_t, 3> shipped{255, line.relay, std::uint8_t(line.on ? 1 : 0)};
    if (board.kind == board::Kind::Ff || line.bytes != shipped) {
        return QStringLiteral("%1 %2 (%3 %4 %5)")
            .arg(what, state)
            .arg(line.bytes[0])
            .arg(line.bytes[1])
            .arg(line.bytes[2]);
    }
    QStringList frames;
    for (const board::Frame &frame : board::switchFrames(board, line.relay, line.on, line.bytes)) {
        const QByteArray raw(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
        frames << QString::fromLatin1(raw.toHex(' '));
    }
    return QStringLiteral("%1 %2 (%3)").arg(what, state, frames.join(QLatin1String(", ")));
}

Bridge::Bridge(Config config, MSComm &comm, MqttClient &client, const Log &log, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_comm(comm), m_session(comm, *this),
      m_client(client), m_log(log), m_topics(m_config.base), m_sentLog(log, QStringLiteral("sent")),
      m_servedLog(log, QStringLiteral("a served program sent")),
      m_ignoredLog(log, QStringLiteral("ignored"), QStringLiteral("message"), true),
      m_keeper([this](const endpoint::SwitchLine &line) { return writeLine(line); })
{
    // Whose rules are in force, as the programs served are told ("rules").
    m_keeper.setOwner(QStringLiteral("tervalo-mqtt"));
    m_keeper.setRules(m_config.rules);
    m_keeper.setBoard(m_config.board, m_config.answerTimeMs);
    connect(&m_keeper, &keeper::Keeper::wrote, this, &Bridge::keeperWrote);
    connect(&m_keeper, &keeper::Keeper::keepingChanged, this, [this] { saveRestore(); });
    m_restoreSave.setSingleShot(true);
    m_restoreSave.setInterval(kRestoreSaveMs);
    connect(&m_restoreSave, &QTimer::timeout, this, [this] { saveRestore(true); });
    connect(&m_client, &MqttClient::connected, this, &Bridge::connected);
    connect(&m_client, &MqttClient::messageArrived, this, &Bridge::messageArrived);
    connect(&m_client, &MqttClient::subscriptionAnswered, this, &Bridge::subscriptionAnswered);
    connect(&m_client, &MqttClient::acknowledged, this, &Bridge::flushStates);
    connect(
        &m_client, &MqttClient::oversized, this,
        [this](const QString &topic, qsizetype size, bool) {
            if (m_shutDown)
                return;
            const TopicKind kind = m_topics.classify(topic);
            const QString shown = shownPayload(topic.toUtf8(), 300);
            if (std::holds_alternative<CommandTopic>(kind))
                m_ignoredLog.add(
                    QStringLiteral("%1 bytes on %2: too long for a command").arg(size).arg(shown));
            else if (std::holds_alternative<UnknownTopic>(kind))
                m_ignoredLog.add(QStringLiteral("%1 bytes on %2: not a topic of the bridge")
                                     .arg(size)
                                     .arg(shown));
        });
    connect(&m_boardWatch, &QTimer::timeout, this, &Bridge::watchBoard);
    connect(&m_readTimer, &QTimer::timeout, this, &Bridge::timedRead);
    m_session.setBoard(m_config.board);
    m_session.setAnswerTime(m_config.answerTimeMs);
    // A board found smaller at opening: Home Assistant hears of its relays alone from then on.
    m_session.setSizeFound([this](const board::Board &driven) {
        // Said in the log and on the error topic: it is no failure of any line.
        if (const Fault &found = m_session.lastReported()) {
            const QString text = QStringLiteral("%1 %2")
                                     .arg(found->number)
                                     .arg(QString::fromStdString(found->description));
            m_log.error(QStringLiteral("port %1: %2").arg(m_config.port).arg(text));
            if (m_listening)
                m_client.publish(m_topics.errorTopic(), text.toUtf8(), false);
        }
        if (m_holder)
            m_holder->setRelayCount(driven.relays);
        m_keeper.setRelayCount(driven.relays);
        if (m_listening)
            publishAll();
    });
    // A board that stops reading may keep a line waiting for 2 s: the broker's traffic goes on
    // meanwhile. Commands read then wait their turn (see messageArrived), up to a bound; past it
    // the broker's socket holds the rest.
    m_comm.setWhileWaiting(
        [this] { m_client.serviceNow(m_queued.size() < std::size_t(kMostQueued)); });
    m_birthAnswer.setSingleShot(true);
    connect(&m_birthAnswer, &QTimer::timeout, this, [this] {
        if (m_listening && !m_shutDown) {
            m_log.info(QStringLiteral("Home Assistant started: discovery and states published "
                                      "again"));
            publishAll();
        }
    });
}

Bridge::~Bridge()
{
    m_comm.setWhileWaiting({});
    if (m_holder)
        m_holder->stop();
}

void Bridge::showFault(const RuntimeError &error)
{
    m_faults.push_back(error);
}

Fault Bridge::writeLine(const endpoint::SwitchLine &line)
{
    if (m_writing) {
        // Only reachable from the broker's traffic served while a line waits: lines are never
        // mixed on the wire.
        return RuntimeError{errc::WriteFailed,
                            QStringLiteral("not sent: the board has not yet taken the line "
                                           "before it (%1)")
                                .arg(describeLine(*m_writing, m_config.board))
                                .toStdString()};
    }
    m_faults.clear();
    bool whole = false;
    bool readAfterFailure = false;
    std::array<bool, kRelays> uncertain{};
    // As the window's sending does: a closed port (never opened, or closed when its device went
    // away) is opened first, from the port and settings in force.
    if (!m_comm.PortOpen() && openPort())
        m_faults.clear(); // what a reopening wrote first is reported on its own
    if (m_comm.PortOpen()) {
        // The on line stops at its first failing byte, the off line tries every byte.
        m_writing = line;
        RuntimeError failure;
        const auto switched =
            m_session.switchRelays(line.relay, line.on, line.bytes, 0, false, &failure);
        m_writing.reset();
        whole = switched.whole;
        if (!whole) {
            // Not shown by the port: a line with its own bytes for another kind of board, or a
            // Modbus board's silence said before. The error topic hears of each all the same.
            if (m_faults.empty() && failure.number != 0)
                m_faults.push_back(failure);
            // An a0 board's "all" goes relay by relay: those that went out are switched.
            for (int relay = 1; relay <= kRelays; ++relay) {
                if (switched.told.at(std::size_t(relay - 1)))
                    lineWentOut(endpoint::SwitchLine::shipped(std::uint8_t(relay), line.on));
            }
            readAfterFailure = failure.number != errc::NotThisBoard;
            uncertain = switched.uncertain;
        }
        if (whole && !m_queued.empty())
            QMetaObject::invokeMethod(this, &Bridge::runQueued, Qt::QueuedConnection);
        if (const auto relay = m_session.takeCompleted()) {
            // A line cut earlier was completed toward off before this one: those relays are off.
            const auto off = endpoint::SwitchLine::shipped(*relay, false);
            m_log.info(QStringLiteral("completed the line cut before, toward off: %1")
                           .arg(describeLine(off, m_config.board)));
            if (m_holder && m_holder->isServing())
                m_holder->announce(off);
            m_keeper.learn(off, true);
            lineWentOut(off);
        }
    }
    // A holder is replaced only from the event loop: it may be the one calling here.
    if (m_comm.PortOpen() && !holderFits())
        QTimer::singleShot(0, this, &Bridge::serveWhenOpen);
    if (whole) {
        // The board answers again: relays left None by a line before are read now.
        if (m_owedRead)
            readBack();
        return std::nullopt;
    }
    if (m_faults.empty()) // a port that stayed closed without a word: say so all the same
        m_faults.push_back({errc::PortNotOpen, "The port is not open"});
    for (const RuntimeError &fault : m_faults) {
        const QString text = QStringLiteral("%1 %2")
                                 .arg(fault.number)
                                 .arg(QString::fromStdString(fault.description));
        m_log.error(
            QStringLiteral("%1 not sent: %2").arg(describeLine(line, m_config.board), text));
        // A flood of failing commands must not queue a message each: past the bound the log
        // alone has them.
        if (m_client.backlog() < kMostUnacknowledged)
            m_client.publish(m_topics.errorTopic(), text.toUtf8(), false);
    }
    // What a Modbus board did of the failed line is known once it is read; a board that is not
    // answering is left to the reads every kProbeMs. What the programs served knew of the line's
    // relays is lost first, so that the read is what they hear last.
    const Fault fault = m_faults.back();
    if (m_holder && m_holder->isServing())
        m_holder->announceFailed(line);
    if (readAfterFailure && !(m_session.answering() && readBack()))
        forgetUncertain(uncertain);
    // Commands that came while this line waited for a board that stopped taking bytes: each
    // would wait as long again.
    refuseQueued(QStringLiteral("it came while the line before it waited for a board that "
                                "stopped taking bytes (%1)")
                     .arg(describeLine(line, m_config.board)));
    return fault;
}

void Bridge::lineWentOut(const endpoint::SwitchLine &line)
{
    if (line.relay > m_session.relayCount())
        return;
    const int first = line.relay == 0 ? 1 : line.relay;
    const int last = line.relay == 0 ? m_session.relayCount() : line.relay;
    for (int relay = first; relay <= last; ++relay) {
        m_states[std::size_t(relay - 1)] = line.on;
        m_told[std::size_t(relay - 1)] = line.on;
        m_read[std::size_t(relay - 1)] = false;
        publishState(relay);
    }
}

bool Bridge::act(const endpoint::SwitchLine &line)
{
    // Nothing here runs an event loop, so no served program's line can come between.
    const Fault fault = writeLine(line);
    if (!fault) {
        // The stop's own lines are each said, after what was counted before.
        if (m_shutDown)
            m_log.info(QStringLiteral("sent %1").arg(describeLine(line, m_config.board)));
        else
            m_sentLog.add(describeLine(line, m_config.board));
        if (m_holder && m_holder->isServing())
            m_holder->announce(line);
        lineWentOut(line);
    }
    // A line that failed: writeLine told the programs served (before any read after it).
    m_keeper.learn(line, !fault);
    return !fault;
}

bool Bridge::holderFits() const
{
    return m_holder && m_holder->isServing() &&
           m_holder->devicePath() == endpoint::canonicalDevice(m_comm.devicePath());
}

void Bridge::serveWhenOpen()
{
    if (!m_comm.PortOpen() || holderFits())
        return;
    const QString device = endpoint::canonicalDevice(m_comm.devicePath());
    // Said once; the port goes on unshared meanwhile, and serving is tried again a while later
    // (what was in the way may be gone).
    if (device == m_unservable && m_unservableSince.isValid() &&
        !m_unservableSince.hasExpired(kServeRetryMs))
        return;
    if (m_holder && m_holder->devicePath() != device) {
        m_holder->stop();
        m_holder.reset();
    }
    if (!m_holder) {
        m_holder = std::make_unique<endpoint::Holder>(
            device, [this](const endpoint::SwitchLine &line) { return writeLine(line); });
        connect(m_holder.get(), &endpoint::Holder::lineSwitched, this,
                [this](const endpoint::SwitchLine &line) {
                    m_servedLog.add(describeLine(line, m_config.board));
                    lineWentOut(line);
                });
        if (!m_config.sharedFolder.isEmpty())
            m_holder->setSharedFolder(m_config.sharedFolder);
        // The programs served keep the bridge's rules, and their timed lines are kept here.
        m_holder->setKeeper(&m_keeper);
    }
    m_holder->setRelayCount(m_session.relayCount());
    QString why;
    if (m_holder->serve(&why)) {
        m_unservable.clear();
        m_log.info(QStringLiteral("serving %1 to the other Tervalo programs at %2")
                       .arg(device, m_holder->address()));
        if (const QString notice = m_holder->notice(); !notice.isEmpty())
            m_log.info(QStringLiteral("not at the endpoint's own name: %1").arg(notice));
        // The programs served get what the bridge knows: the states the board was read with,
        // or those it switched before it served (all off at start). A relay it knows nothing
        // of keeps what the last program to hold the device left.
        if (board::isModbus(m_config.board.kind) &&
            std::all_of(m_read.begin(), m_read.begin() + m_session.relayCount(),
                        [](bool read) { return read; })) {
            m_holder->announceRead(m_states);
        } else {
            m_holder->setKnownStates(m_states);
        }
        // The keeper too: a relay the last holder left on counts toward its longest on-time
        // from now, and an interlock knows it is on.
        m_keeper.setKnownStates(m_holder->knownStates());
    } else {
        if (device != m_unservable)
            m_log.error(QStringLiteral("cannot serve %1 to other programs: %2; tried again every "
                                       "%3 s")
                            .arg(device, why)
                            .arg(kServeRetryMs / 1000));
        m_unservable = device;
        m_unservableSince.start();
    }
}

bool Bridge::openPort()
{
    if (m_yielded)
        return false;
    if (m_config.claimDevice) {
        // Claimed before anything reaches it, the terminal settings of an opening included.
        // A port-map link that leads nowhere yet names no device to claim.
        const QString path = m_comm.devicePath();
        const QString device = path.isEmpty() || !QFileInfo::exists(path)
                                   ? QString()
                                   : endpoint::canonicalDevice(path);
        if (!device.isEmpty() && m_claimedDevice.isEmpty()) {
            if (!m_config.claimDevice(device)) {
                m_yielded = true;
                QMetaObject::invokeMethod(this, &Bridge::anotherBridgeServes, Qt::QueuedConnection);
                return false;
            }
            m_claimedDevice = device;
        }
    }
    const bool wasDown = m_boardUp == false;
    m_session.OpenPort();
    if (!m_comm.PortOpen()) {
        QString why;
        for (const RuntimeError &fault : m_faults)
            why += QStringLiteral("%1%2 %3")
                       .arg(why.isEmpty() ? QString() : QStringLiteral("; "))
                       .arg(fault.number)
                       .arg(QString::fromStdString(fault.description));
        setBoard(false, why.isEmpty() ? QStringLiteral("the port is not open") : why);
        return false;
    }
    m_lastDownReason.clear();
    setBoard(true, {});
    // A holder is replaced only from the event loop: it may be the one calling here.
    if (!holderFits())
        QTimer::singleShot(0, this, &Bridge::serveWhenOpen);
    if (wasDown) {
        // A board on USB power has reset itself; one that was held by another program has been
        // switched by it. Either way what was published is no longer known to be true.
        if (m_config.atStart == AtStart::Keep) {
            m_log.info(QStringLiteral("port %1: the board is back; its states are unknown until "
                                      "each relay is switched or read")
                           .arg(m_config.port));
            m_states.fill(std::nullopt);
            m_told.fill(std::nullopt);
            m_read.fill(false);
            m_dirty.set();
            // Nor does the keeper know them: an interlock switches the others off again.
            m_keeper.learn(endpoint::SwitchLine::shipped(0, false), false);
            readBack();
            flushStates();
        } else if (m_config.atStart == AtStart::Restore) {
            m_log.info(QStringLiteral("port %1: the board is back; its relays as last published")
                           .arg(m_config.port));
            applyRestore(restoreView());
        } else {
            m_log.info(QStringLiteral("port %1: the board is back; all relays off, as at start")
                           .arg(m_config.port));
            act(endpoint::SwitchLine::shipped(0, false));
        }
    }
    if (!(wasDown && m_config.atStart == AtStart::Keep))
        readBack();
    return m_comm.PortOpen();
}

void Bridge::setBoard(bool up, const QString &why)
{
    if (!up && why != m_lastDownReason && !m_shutDown) {
        // Said once for every new reason, not on every attempt.
        m_log.error(QStringLiteral("port %1: the board cannot be switched: %2; tried again "
                                   "every %3 s")
                        .arg(m_config.port)
                        .arg(why)
                        .arg(kBoardWatchMs / 1000.0));
        m_lastDownReason = why;
    }
    if (m_boardUp == up)
        return;
    m_boardUp = up;
    publishBoard();
}

void Bridge::publishBoard()
{
    // Online while its device is open and it answers.
    if (m_listening && m_boardUp)
        m_client.publish(m_topics.boardAvailabilityTopic(),
                         QByteArray(*m_boardUp && m_session.answering() ? kOnline : kOffline),
                         true);
}

void Bridge::watchBoard()
{
    if (m_shutDown)
        return;
    if (m_comm.PortOpen()) {
        serveWhenOpen(); // an endpoint that could not be had is tried again now and then
        return;
    }
    // Closed after a write to a board that did not read is left to the next line; closed
    // because the device went away, or never opened, the board is looked for until it is back.
    if (m_boardUp == true && !m_comm.deviceLost())
        return;
    if (m_boardUp == true)
        setBoard(false, QStringLiteral("the device went away"));
    m_faults.clear();
    openPort();
    m_faults.clear();
}

void Bridge::start()
{
    if (m_config.atStart == AtStart::Off) {
        act(endpoint::SwitchLine::shipped(0, false));
    } else {
        if (m_config.atStart == AtStart::Restore)
            loadRestore();
        // What the file holds, before a Modbus board's read at the opening makes them known.
        const endpoint::RelayStates restoring = restoreView();
        // Opened all the same: the port is held from start to stop. A board that is not there
        // yet has its relays restored once it is (openPort, when it is back).
        m_faults.clear();
        const bool open = openPort();
        m_faults.clear();
        if (open && m_config.atStart == AtStart::Restore)
            applyRestore(restoring);
    }
    serveWhenOpen();
    m_boardWatch.start(kBoardWatchMs);
    scheduleReads();
}

void Bridge::shutDown(bool withBroker)
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    refuseQueued(QStringLiteral("the bridge is stopping"));
    m_boardWatch.stop();
    m_readTimer.stop();
    m_sentLog.flush();
    m_servedLog.flush();
    m_ignoredLog.flush();
    // The offs the keeper owes go out whatever the relays do at the stop: a pending "off" half,
    // a relay under a longest on-time; never a pending "on" half. The lines of the programs
    // served that wait in it (a dead time) are answered that they were not sent.
    m_owedAtEnd = onForAWhile();
    m_keeper.end();
    if (m_config.atStart == AtStart::Off && !m_yielded) {
        // As the window closes: relay 1 off, then all relays off, each whatever the other met.
        act(endpoint::SwitchLine::shipped(1, false));
        act(endpoint::SwitchLine::shipped(0, false));
    }
    saveRestore(true);
    if (m_holder)
        m_holder->stop();
    if (withBroker) {
        // The final states acknowledged before "offline", all within the stop's 2 s.
        const QDeadlineTimer deadline(kStopMs);
        if (m_listening)
            m_client.settle(deadline, [this] {
                flushStates();
                return !m_dirty.any();
            });
        m_client.publish(m_topics.availabilityTopic(), QByteArray(kOffline), true);
        m_client.stop(int(std::max<qint64>(0, deadline.remainingTime())));
    }
    m_session.cmdClose_Click();
}

void Bridge::publishState(int relay)
{
    if (m_states.at(std::size_t(relay - 1))) {
        m_dirty.set(std::size_t(relay - 1));
        // Known again: no longer the file's to restore.
        m_restoring.at(std::size_t(relay - 1)).reset();
    }
    flushStates();
    saveRestore();
}

void Bridge::flushStates()
{
    // Only the newest state of a relay waits; it goes out once fewer than the bound are still
    // unacknowledged, so a flood of commands costs eight messages in waiting, not one a line.
    if (!m_listening)
        return;
    for (int relay = 1; relay <= m_session.relayCount() && m_dirty.any(); ++relay) {
        const auto index = std::size_t(relay - 1);
        if (!m_dirty.test(index))
            continue;
        if (m_client.backlog() >= kMostUnacknowledged)
            return;
        // A state not known (after the board came back with the relays kept) is Home
        // Assistant's "None": unknown until the relay is switched.
        const auto state = m_states.at(index);
        // Where a Modbus board's state came from goes first, so that the state is never taken
        // with the source of the one before it.
        if (board::isModbus(m_config.board.kind) && state &&
            !m_client.publish(
                m_topics.sourceTopic(relay),
                m_read.at(index) ? QByteArrayLiteral("read") : QByteArrayLiteral("told"), true))
            return;
        if (m_client.publish(m_topics.stateTopic(relay),
                             state ? statePayload(*state) : QByteArrayLiteral("None"), true))
            m_dirty.reset(index);
        else
            return; // not connected: everything is published again on connecting
    }
}

void Bridge::connected()
{
    if (m_shutDown)
        return;
    // "online" only once the broker has granted the commands' subscription: a bridge that
    // cannot hear a command must not say it can.
    m_listening = false;
    m_birthAnswer.stop();
    m_commandSubscription = m_client.subscribe(m_topics.commandTopics(), 1);
    // Home Assistant says "online" here when it starts, and wants everything again then.
    m_birthSubscription =
        m_config.discovery ? m_client.subscribe(m_config.discoveryInfo.birthTopic(), 1) : 0;
}

void Bridge::subscriptionAnswered(int id, bool granted, int code)
{
    if (m_shutDown || id == 0)
        return;
    if (id == m_birthSubscription) {
        m_birthSubscription = 0;
        if (!granted)
            m_log.error(QStringLiteral("the broker refused the subscription to %1 (return code "
                                       "0x%2): a restart of Home Assistant will not be noticed")
                            .arg(m_config.discoveryInfo.birthTopic(),
                                 QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0'))));
        return;
    }
    if (id != m_commandSubscription)
        return;
    m_commandSubscription = 0;
    if (!granted) {
        // One arg() call each: a topic's '%' must not be taken for a place of the next argument.
        const QString topics =
            QStringLiteral("the command topics %1/all/set and %1/relay/N/set").arg(m_topics.base());
        const QString hex = QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0'));
        const QString why = QStringLiteral("the subscription to %1 was refused (return code 0x%2)")
                                .arg(topics, hex);
        m_log.error(QStringLiteral("the broker refused the subscription to %1 (return code "
                                   "0x%2): no command can arrive, so the bridge is offline until "
                                   "a later attempt is granted (do the broker's access rules let "
                                   "this client read these topics?)")
                        .arg(topics, hex));
        m_client.publish(m_topics.availabilityTopic(), QByteArray(kOffline), true);
        m_client.abandon(why);
        return;
    }
    m_listening = true;
    publishAll();
}

void Bridge::publishAll()
{
    m_client.publish(m_topics.availabilityTopic(), QByteArray(kOnline), true);
    publishBoard();
    // Only the board's relays exist for Home Assistant: the configs of those it does not have
    // (a smaller board chosen, or found at opening) are removed, and with them their states.
    const int relays = m_session.relayCount();
    if (m_config.discovery) {
        for (int relay = 1; relay <= kRelays; ++relay)
            m_client.publish(m_config.discoveryInfo.configTopic(relay),
                             relay <= relays ? m_config.discoveryInfo.config(m_topics, relay)
                                             : QByteArray(),
                             true);
    }
    for (int relay = relays + 1; relay <= kRelays; ++relay) {
        m_dirty.reset(std::size_t(relay - 1));
        m_client.publish(m_topics.stateTopic(relay), QByteArray(), true);
        if (board::isModbus(m_config.board.kind))
            m_client.publish(m_topics.sourceTopic(relay), QByteArray(), true);
    }
    // Every known state marked first and flushed once: marked one by one, a state published
    // already would be marked again while the backlog is full, and go out twice.
    for (int relay = 1; relay <= relays; ++relay) {
        if (m_states.at(std::size_t(relay - 1)))
            m_dirty.set(std::size_t(relay - 1));
    }
    flushStates();
}

} // namespace tervalo::mqtt
