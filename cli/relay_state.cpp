// SPDX-License-Identifier: MIT
#include "relay_state.h"

#include "command_line.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"
#include "mscomm.h"
#include "port_session.h"
#include "shell_report.h"
#include "state_file.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace tervalo::cli {

namespace {

// A holder is a local program: it connects at once or not at all, and answers "watch" within
// one line's time.
constexpr int kConnectMs = 200;
constexpr int kHolderAnswerMs = 2500;
// How often a device held by a program that does not serve it is tried again while --wait
// lasts.
constexpr int kRetryMs = 10;

void warn(const QString &text)
{
    cmdline::print(stderr, QStringLiteral("tervalo-switch: %1\n").arg(text));
}

// What the Tervalo program that holds `device` knows, asked with "watch"; empty when none holds
// it or it did not answer (`why` says why a holder that was found was not used).
std::optional<KnownStates> askHolder(const QString &device, QString *why)
{
    endpoint::Requester holder(device);
    if (!holder.connectToHolder(kConnectMs)) {
        *why = holder.refusal();
        return std::nullopt;
    }
    std::optional<endpoint::RelayStates> told;
    QObject::connect(&holder, &endpoint::Requester::statesKnown,
                     [&told](const endpoint::RelayStates &states) { told = states; });
    // Asked first: its answer is in before the states are (a holder of an older version refuses
    // the word, and says nothing of rules).
    std::optional<std::pair<QByteArray, QByteArray>> rules;
    QObject::connect(
        &holder, &endpoint::Requester::rulesKnown,
        [&rules](const QByteArray &owner, const QByteArray &text) { rules.emplace(owner, text); });
    const QString address = holder.address();
    if (holder.askRules() && holder.watch()) {
        const QDeadlineTimer deadline(kHolderAnswerMs);
        while (!told && holder.isConnected() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    holder.disconnectFromHolder();
    if (!told) {
        *why = QStringLiteral("the Tervalo program that holds the device (%1) did not say what "
                              "it knows")
                   .arg(address);
        return std::nullopt;
    }
    KnownStates known;
    known.source = KnownStates::Source::Holder;
    known.states = *told;
    known.where = address;
    known.holderRules = rules;
    known.relays = holder.knownRelays();
    return known;
}

} // namespace

QString formatKnownStates(std::int16_t port, const QString &device, const KnownStates &known,
                          bool quiet, const keeper::RelayRules &stored)
{
    QString text;
    if (!quiet) {
        text = QStringLiteral("port %1 (%2): ").arg(port).arg(device);
        switch (known.source) {
        case KnownStates::Source::Board:
            text += QStringLiteral("read from the board");
            break;
        case KnownStates::Source::Holder:
            text += QStringLiteral("as the Tervalo program that holds the device knows them (%1)")
                        .arg(known.where);
            break;
        case KnownStates::Source::File:
            text +=
                QStringLiteral("as the last Tervalo program to hold the device told them, at "
                               "%1 (%2)")
                    .arg(known.written.isValid() ? known.written.toUTC().toString(Qt::ISODateWithMs)
                                                 : QStringLiteral("a time it did not record"),
                         known.where);
            if (known.servingPid > 0)
                text += QStringLiteral("; process %1 wrote it while it held the device and never "
                                       "let the device go, so a line it wrote last may be missing")
                            .arg(known.servingPid);
            break;
        case KnownStates::Source::None:
            text += QStringLiteral("not known: no Tervalo program holds the device, and none left "
                                   "what it told it");
            break;
        }
        text += QLatin1Char('\n');
    }
    for (std::size_t i = 0; i < known.states.size(); ++i) {
        const auto &state = known.states[i];
        text += QStringLiteral("relay %1 %2\n")
                    .arg(i + 1)
                    .arg(int(i) >= known.relays ? QStringLiteral("absent")
                         : !state               ? QStringLiteral("unknown")
                         : *state               ? QStringLiteral("on")
                                                : QStringLiteral("off"));
    }
    if (quiet)
        return text;
    // Whose rules hold: those of the program that holds the device, whoever sends the lines.
    if (known.source != KnownStates::Source::Holder) {
        text += QStringLiteral("rules in force: none while no Tervalo program holds the device; a "
                               "tervalo-switch that holds it keeps the stored ones: %1\n")
                    .arg(keeper::describeRules(stored));
    } else if (!known.holderRules) {
        text += QStringLiteral("rules in force: those of the program that holds the device, which "
                               "does not say them\n");
    } else {
        const auto parsed = keeper::parseRules(QString::fromLatin1(known.holderRules->second));
        const auto *rules = std::get_if<keeper::RelayRules>(&parsed);
        text += QStringLiteral("rules in force: %1's, the program that holds the device: %2\n")
                    .arg(QString::fromLatin1(known.holderRules->first),
                         rules ? keeper::describeRules(*rules)
                               : QString::fromLatin1(known.holderRules->second));
    }
    return text;
}

int showState(const Options &options, MSComm &comm, std::int16_t port, const QString &settings,
              const board::Board &board, const keeper::RelayRules &stored, int answerTimeMs)
{
    const QString device = comm.devicePath();
    const auto answer = [&](KnownStates known) {
        // The board chosen may be smaller than the one that left the states.
        known.relays = std::clamp(std::min(known.relays, int(board.relays)), 1, board::kRelays);
        cmdline::print(stdout, formatKnownStates(port, device, known, options.quiet, stored));
        return std::all_of(known.states.begin(), known.states.begin() + known.relays,
                           [](const auto &state) { return !state.has_value(); })
                   ? kAllUnknown
                   : 0;
    };

    // The holder first: it has the device, and knows what it and its peers switched. Only a
    // Modbus board is opened, to be read; an ff or a0 board cannot say, and gets no byte.
    QString why;
    const QDeadlineTimer deadline(std::chrono::seconds(options.waitSeconds));
    const bool modbus = board::isModbus(board.kind);
    for (;;) {
        if (const auto held = askHolder(device, &why))
            return answer(*held);
        if (!modbus)
            break;
        // The opening reads the port and settings from the command line; nothing here is shown.
        ShellPanel panel(port, settings);
        panel.setQuiet(true);
        PortSession session(comm, panel);
        session.setBoard(board); // a Modbus board's port is opened for reading too
        session.setAnswerTime(answerTimeMs);
        const Fault fault = comm.setPortOpen(true);
        if (!fault) {
            RuntimeError failure;
            const auto relays = session.readRelays(&failure);
            (void)comm.setPortOpen(false);
            if (relays) {
                KnownStates read;
                read.source = KnownStates::Source::Board;
                for (std::size_t i = 0; i < read.states.size(); ++i)
                    read.states[i] = (*relays)[i];
                read.relays = session.relayCount(); // what the read found
                return answer(read);
            }
            warnFault(QStringLiteral("the board cannot be read"), failure);
            break;
        }
        if (fault->number != errc::DeviceBusy || deadline.hasExpired()) {
            warnFault(QStringLiteral("the board cannot be read"), *fault);
            break;
        }
        QThread::msleep(kRetryMs);
    }
    if (!why.isEmpty())
        warn(QStringLiteral("warning: %1").arg(why));

    if (const auto left = endpoint::newestLeftStates(endpoint::endpointAddresses(device), device))
        return answer({KnownStates::Source::File, left->states, left->path, left->written,
                       left->servingPid, std::nullopt, left->relays});
    return answer({});
}

} // namespace tervalo::cli
