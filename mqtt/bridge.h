// SPDX-License-Identifier: MIT
#pragma once
// The bridge between one relay board and an MQTT broker. It holds the board's port from start to
// stop and serves it to the user's other Tervalo programs, takes commands from the broker, and
// publishes a relay's state only once a line that switched it went out whole, whoever sent it.
//
// Every line goes to the port through writeLine (the bridge's own and those of the programs it
// serves), framed for the board, and every line that went out whole comes to lineWentOut, which
// publishes the states. A Modbus board is read at every opening and after a line that failed:
// its states are then published as read.
//
// The bridge keeps time: its commands and the lines of the programs it serves go through its
// keeper (keeper/keeper.h), which writes timed lines' second halves, keeps the longest on-times
// and the interlock groups of its rules, and whose own lines are published as any line. What the
// start writes, and the stop's window shut-down after the keeper's ending, go to the port
// straight (act), in the order they must have, and the keeper learns of them.

#include "bridge_options.h"
#include "endpoint_holder.h"
#include "keeper.h"
#include "line_protocol.h"
#include "mqtt_client.h"
#include "port_session.h"
#include "topics.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <bitset>
#include <deque>
#include <functional>
#include <optional>

namespace tervalo::mqtt {

// Where the bridge's words go: standard error, with "tervalo-mqtt: " before each line.
class Log
{
public:
    bool quiet = false;
    void info(const QString &text) const;  // left out with -q
    void error(const QString &text) const; // always
};

// Lines of one kind logged at most once a second: the first at once, those that follow within
// the second counted and said in one line when it is over, so that a busy script does not
// flood the journal.
class LogSummary : public QObject
{
public:
    // `what`: "sent" gives "sent relay 3 on (255 3 1)" and "sent 41 more lines in the last
    // second, the last relay 3 on (255 3 1)". `noun` counts them ("line", "message"); with
    // `errors` they are said also with -q.
    LogSummary(const Log &log, QString what, QString noun = QStringLiteral("line"),
               bool errors = false);
    void add(const QString &line);
    // Says what is counted now, at the end.
    void flush();

private:
    void windowOver();

    void say(const QString &text) const;

    const Log &m_log;
    QString m_what;
    QString m_noun;
    bool m_errors = false;
    QTimer m_window;
    int m_more = 0;
    QString m_last;
};

// "relay 3 on (255 3 1)"; on another kind of board with its frames in hex, "relay 3 on (a0 03
// 01 a4)", so that the log says what the board got.
QString describeLine(const endpoint::SwitchLine &line, const board::Board &board);

class Bridge : public QObject, private PortSession::Panel
{
    Q_OBJECT
public:
    struct Config
    {
        int port = 0;
        QString settings;
        QString base;
        bool discovery = true;
        Discovery discoveryInfo;
        AtStart atStart = AtStart::Off;
        QString restoreFile; // with AtStart::Restore: the states to restore, kept up to date
        keeper::RelayRules rules;
        QString sharedFolder; // where the board is served (empty: the user's runtime folder)
        board::Board board;
        int answerTimeMs = board::kDefaultAnswerTimeMs; // a Modbus board's, each request
        int pollSeconds = 0; // a Modbus board read this often, what changed published (0: never)
        // A bridge that started while its port named no device locked the port's number alone:
        // the device it names once it is there is claimed before the port is opened. False:
        // another bridge serves that device (the bridge then stops, see anotherBridgeServes).
        std::function<bool(const QString &device)> claimDevice;
    };

    // How often a Modbus board is read while it does not answer, or while a read is owed.
    static constexpr int kProbeMs = 5000;
    // Messages the bridge lets wait for the broker's acknowledgement before its states wait in
    // turn (and its error messages are left to the log).
    static constexpr int kMostUnacknowledged = 16;
    // How long a change of the states to restore may wait before it is in their file: a burst
    // of lines costs one write.
    static constexpr int kRestoreSaveMs = 50;

    Bridge(Config config, MSComm &comm, MqttClient &client, const Log &log,
           QObject *parent = nullptr);
    ~Bridge() override;

signals:
    // The device the port names now is served by another bridge: this one stops (one bridge per
    // board), having written nothing to it.
    void anotherBridgeServes();

public:
    // Opens the port and serves it; switches the relays all off so that every state published is
    // true, or keeps them, or restores those it last published (Config::atStart).
    void start();
    // The keeper's ending (the offs it owes: pending "off" halves, relays under a longest
    // on-time), the shut-down of the window (relay 1 off, all off; only with AtStart::Off), the
    // states, "offline", a clean disconnect, and the port closed. With `withBroker` false the
    // broker is left alone (it refused the bridge).
    void shutDown(bool withBroker = true);

    // The one way to the port: the line framed for the board through the window's own line
    // writing. Empty when the whole line went out; a failure is also published on the error
    // topic. The relays of a line that went out in part (an a0 board's "all") are published.
    Fault writeLine(const endpoint::SwitchLine &line);
    // A line went out whole (the bridge's own or a served program's): the states follow.
    void lineWentOut(const endpoint::SwitchLine &line);

    // What the bridge knows of a relay (1 to 8): nothing until a line switched it or the board
    // was read.
    std::optional<bool> state(int relay) const { return m_states.at(std::size_t(relay - 1)); }
    const Topics &topics() const { return m_topics; }
    bool isServing() const { return m_holder && m_holder->isServing(); }
    const keeper::Keeper &timeKeeper() const { return m_keeper; }

private:
    // PortSession::Panel
    QString portNumberText() const override { return QString::number(m_config.port); }
    QString settingsText() const override { return m_config.settings; }
    void showFault(const RuntimeError &error) override;
    void resetIndicators() override {}
    // A Modbus board that stopped answering is offline on board/availability until it answers.
    void showAnswering(bool answering, const RuntimeError &why) override;

    // One line of the bridge's own, straight to the port: written, announced to the programs it
    // serves, published, and learnt by the keeper.
    bool act(const endpoint::SwitchLine &line);
    // A command from the broker through the keeper: written when its turn comes (after an
    // interlock's dead time), then announced and published; a refusal of the keeper's own (a
    // pulse too short for the board, an interlock's off that failed) is published on the error
    // topic.
    void submitCommand(const endpoint::SwitchLine &line, std::optional<int> forMs);
    // A line the keeper wrote of its own (a second half, a longest on-time's off, ...).
    void keeperWrote(const endpoint::SwitchLine &line, const Fault &result,
                     keeper::Keeper::Cause cause);
    // "NUMBER TEXT" on the error topic (unless too much waits for the broker) and in the log.
    void publishFault(const endpoint::SwitchLine &line, const RuntimeError &fault);
    // The relays the keeper would still switch off at an ending: on only for a while.
    std::bitset<kRelays> onForAWhile() const;
    // What a restore would apply now: the states as published, a relay on for a while off, a
    // relay not known since the start what the file held.
    endpoint::RelayStates restoreView() const;
    // Reads the file of the states to restore (at start, once).
    void loadRestore();
    // Writes the lines that restore `target` (restoreView()), as the rules allow it.
    void applyRestore(endpoint::RelayStates target);
    // The states to restore are in their file within kRestoreSaveMs, or (`now`) at once.
    void saveRestore(bool now = false);
    void serveWhenOpen();
    // Opens the closed port. When the board had been gone (or held by another program), does
    // what the start does first: all relays off, or with the relays kept, every state unknown.
    bool openPort();
    // A Modbus board's relays read and published as read (with `onlyChanges`, those whose state
    // or source changed); a relay that is not as it was last told is said in the log. Other
    // boards cannot be read. False when the board was not read.
    bool readBack(bool onlyChanges = false);
    // The relays a failed line may have switched (`uncertain`) are None until a read succeeds.
    void forgetUncertain(const std::array<bool, kRelays> &uncertain);
    // Reads owed (relays None since a failed line, or a board not answering) come every
    // kProbeMs, --poll's at its interval; none for other boards.
    void scheduleReads();
    void timedRead();
    // The board can be switched, or not and why; its availability follows.
    void setBoard(bool up, const QString &why);
    void publishBoard();
    // Every half second: a board that went away is looked for and opened once it is back.
    void watchBoard();
    bool holderFits() const;
    void connected();
    void subscriptionAnswered(int id, bool granted, int code);
    // Availability, discovery and every known state, as on connecting.
    void publishAll();
    void messageArrived(const QString &topic, const QByteArray &payload, bool retained);
    void handleMessage(const QString &topic, const QByteArray &payload, bool retained);
    // The relay's state is to be published: it waits with the others until the broker has
    // acknowledged enough of what went before.
    void publishState(int relay);
    void flushStates();
    // Deals with the messages that came while a line waited, in order.
    void runQueued();
    // The same, with every command among them answered with an error instead.
    void refuseQueued(const QString &why);
    struct Queued;
    void refuseOnStop(const Queued &message, const QString &why);

    Config m_config;
    MSComm &m_comm;
    PortSession m_session;
    MqttClient &m_client;
    const Log &m_log;
    Topics m_topics;
    std::unique_ptr<endpoint::Holder> m_holder;
    std::array<std::optional<bool>, kRelays> m_states;
    std::array<bool, kRelays> m_read{}; // the state was read from the board
    // What the last line that went out said, or the last read.
    std::array<std::optional<bool>, kRelays> m_told;
    int m_readFailure = 0; // the error of the last read that failed, said once until one works
    std::bitset<kRelays> m_dirty;       // relays whose newest state is still to be published
    std::vector<RuntimeError> m_faults; // what the line being written met
    QString m_unservable;               // a device whose endpoint could not be had
    QElapsedTimer m_unservableSince;    // when it was last tried
    int m_commandSubscription = 0;      // the request for the commands' subscription, while asked
    int m_birthSubscription = 0;        // the same for Home Assistant's birth topic
    bool m_listening = false;           // the commands' subscription is granted on this connection
    QTimer m_birthAnswer;               // Home Assistant said "online": publish all again soon
    std::optional<bool> m_boardUp;      // the board's device is open (nothing known before start)
    QString m_lastDownReason;           // logged already
    QTimer m_boardWatch;
    QTimer m_readTimer;
    bool m_owedRead = false; // relays are None since a failed line: the board is to be read
    LogSummary m_sentLog;
    LogSummary m_servedLog;
    LogSummary m_ignoredLog; // messages that are no command the bridge carries out
    std::optional<endpoint::SwitchLine> m_writing; // the line being written, while it is
    struct Queued
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };
    std::deque<Queued> m_queued;       // messages read while a line waited, and after them
    std::optional<QString> m_refusing; // why queued commands are answered, not carried out
    bool m_shutDown = false;
    bool m_yielded = false;  // another bridge serves the device: this one touches nothing of it
    QString m_claimedDevice; // the device claimDevice() took
    keeper::Keeper m_keeper;
    std::bitset<kRelays> m_owedAtEnd; // onForAWhile() when the keeper ended
    // With AtStart::Restore: what the file held, for each relay until it is known again.
    endpoint::RelayStates m_restoring{};
    std::optional<endpoint::RelayStates> m_saved; // what the file holds
    QString m_restoreFault;                       // why it could not be written, as last said
    QTimer m_restoreSave;
};

} // namespace tervalo::mqtt
