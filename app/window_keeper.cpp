// SPDX-License-Identifier: MIT
// The window keeps time: the keeper every line it writes goes through, the relay rules of its
// port from the store, and the lines the keeper writes of its own.
#include "form1.h"
#include "ui_form1.h"

#include "numbers.h"
#include "picture_box.h"

using tervalo::Fault;
using tervalo::RelayControl;
using tervalo::RuntimeError;
using tervalo::endpoint::SwitchLine;
using tervalo::keeper::Keeper;
namespace keeper = tervalo::keeper;
namespace store = tervalo::store;

void Form1::renewKeeper()
{
    if (m_keeper) {
        m_relays.setKeeper(nullptr);
        // Perhaps still on the stack (an ending whose failure waits in a message box): it goes
        // once it is safe, and with the window at the latest.
        Keeper *old = m_keeper.release();
        old->disconnect(this);
        old->setParent(this);
        old->deleteLater();
    }
    auto kept =
        std::make_unique<Keeper>([this](const SwitchLine &line) { return writeKeptLine(line); });
    kept->setOwner(QStringLiteral("tervalo"));
    kept->setBoard(m_session.drivenBoard(), m_session.answerTimeMs());
    kept->setLineMaker([this](std::uint8_t relay, bool on) {
        return SwitchLine{relay, on, m_relays.lineFor(relay, on)};
    });
    kept->setRules(m_rules);
    kept->setRefusal(m_rulesFault);
    // What the window knows: a relay it shows on under a longest on-time counts from now.
    tervalo::endpoint::RelayStates known;
    for (int index = 0; index < RelayControl::kRelays; ++index) {
        const QString &marker = m_relays.marker(index);
        if (!marker.isEmpty())
            known[std::size_t(index)] = marker == QLatin1String("1");
    }
    kept->setKnownStates(known);
    connect(kept.get(), &Keeper::wrote, this, &Form1::keptLineWritten);
    m_keeper = std::move(kept);
    m_relays.setKeeper(m_keeper.get());
}

void Form1::keepKeeping()
{
    // The port closed and what the keeper kept has ended with it: the next lines are kept by
    // a new one, with the rules of the port they go to as the store has them now.
    if (!m_unloading && m_keeper && m_keeper->hasEnded()) {
        renewKeeper();
        if (m_rulesRead)
            loadRules();
    }
}

Fault Form1::writeKeptLine(const SwitchLine &line)
{
    if (m_relays.takeOwnLine(line)) {
        // A click's own line, written as a click writes it; what it shows waits until the
        // keeper is free again, so that a person's answer never holds up a second half.
        ++m_keptWriting;
        Fault result;
        if (const Fault thrown =
                tervalo::catchInternalError([&] { result = m_relays.writeOwnLine(line); })) {
            result = thrown;
            showFault(*thrown);
        }
        --m_keptWriting;
        return result;
    }
    // A peer's line, or one of the keeper's own: failures go back to the keeper.
    const Fault result = writeRequestedLine(line.on, line.bytes);
    // The line may have closed the port (a lost device): serving stops once it returns, as it
    // does after a peer's line that the holder writes without a keeper.
    QMetaObject::invokeMethod(
        this, [this] { m_sharing->sync(); }, Qt::QueuedConnection);
    return result;
}

void Form1::keptLineWritten(const SwitchLine &line, const Fault &result, Keeper::Cause cause)
{
    m_relays.showKept(line, result);
    if (!result)
        return;
    const QLatin1String state(line.on ? "on" : "off");
    const QString what = line.relay == 0 ? QStringLiteral("all relays %1").arg(state)
                                         : QStringLiteral("relay %1 %2").arg(line.relay).arg(state);
    const RuntimeError shown{
        result->number,
        result->description +
            QStringLiteral(" (%1: %2)").arg(what, tervalo::keeper::causeText(cause)).toStdString()};
    // The ending's lines belong to the close that ends it, and are shown as its own are.
    if (cause == Keeper::Cause::Ending)
        showFault(shown);
    else
        showFaultLater(shown);
}

std::optional<std::int16_t> Form1::rulesPort() const
{
    if (MSComm1.PortOpen())
        return MSComm1.CommPort();
    const auto port = tervalo::roundHalfEven<std::int16_t>(
        tervalo::leadingNumber(Text1->currentText().toStdString()));
    if (!port || *port < 1 || *port > tervalo::kHighestPort)
        return std::nullopt;
    return port;
}

QString Form1::storedRulesText(std::int16_t port) const
{
    const QByteArray key = store::relayRulesKey(port);
    if (const auto kept = m_storeLater.pendingValue(key.constData()))
        return *kept;
    return m_store.read(key.constData(), QString());
}

void Form1::loadRules()
{
    m_rulesRead = true;
    m_rulesPort = rulesPort();
    keeper::RelayRules rules;
    Fault fault;
    if (m_rulesPort) {
        const auto parsed = keeper::parseRules(storedRulesText(*m_rulesPort));
        if (const auto *why = std::get_if<QString>(&parsed)) {
            fault = RuntimeError{
                tervalo::errc::RulesUnusable,
                QStringLiteral("The relay rules stored for port %1 (\"%2\" in %3) cannot be read: "
                               "%4; no relay is switched on until they can")
                    .arg(*m_rulesPort)
                    .arg(QLatin1String(store::relayRulesKey(*m_rulesPort)), m_store.location(),
                         *why)
                    .toStdString()};
        } else {
            rules = std::get<keeper::RelayRules>(parsed);
        }
    }
    useRules(rules, fault);
    // Told once for each text that cannot be read, not at every opening.
    if (!fault) {
        m_rulesFaultShown.clear();
    } else if (const QString text = QString::fromStdString(fault->description);
               text != m_rulesFaultShown) {
        m_rulesFaultShown = text;
        showFault(*fault);
    }
}

void Form1::loadRulesIfPortChanged()
{
    if (rulesPort() != m_rulesPort)
        loadRules();
}

void Form1::useRules(const keeper::RelayRules &rules, const Fault &fault)
{
    m_rules = rules;
    m_rulesFault = fault;
    if (m_keeper && !m_keeper->hasEnded()) {
        m_keeper->setRules(m_rules);
        m_keeper->setRefusal(m_rulesFault);
    }
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        if (auto *box = qobject_cast<PictureBox *>(Picture1[i]))
            box->showName(m_rules.relay(i + 1).name);
    }
}

void Form1::portOpened()
{
    // The port opened may be another than the rules were read for (the port field changed
    // while a device was lost): its own rules are in force for what goes out now.
    if (m_rulesRead)
        loadRulesIfPortChanged();
}
