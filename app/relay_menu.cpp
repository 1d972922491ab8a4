// SPDX-License-Identifier: MIT
// The context menu of a relay's picture: a pulse now, and the relay's rules (its name, pulse
// time, longest on-time, interlock group and the group's dead time), asked for, checked with the
// keeper's own reading of them and stored at once for the window's port.
#include "form1.h"
#include "ui_form1.h"

#include "picture_box.h"

#include <QInputDialog>
#include <QMenu>
#include <QRegularExpression>

#include <algorithm>

using tervalo::RelayControl;
using tervalo::RuntimeError;
namespace keeper = tervalo::keeper;
namespace store = tervalo::store;

namespace {

RuntimeError inputError(const QString &why)
{
    return RuntimeError{tervalo::errc::InvalidArgument, why.toStdString()};
}

// Joins the relay numbers with commas, in the order given and without `leaving`: {1, 2, 3} leaving
// 2 gives "1,3". Relays count from 1, so the default 0 leaves none out. Grup_Click can split the
// result again, so it also serves as the starting text of its dialog.
QString relayList(const std::vector<int> &relays, int leaving = 0)
{
    QStringList numbers;
    for (const int relay : relays) {
        if (relay != leaving)
            numbers << QString::number(relay);
    }
    return numbers.join(QLatin1Char(','));
}

} // namespace

// `index` counts from 0, as the pictures do, and the rules count relays from 1. `rule` and `group`
// point into m_rules and are read only while the entries are built: popup() returns at once, and
// the entries carry the index alone, so each handler looks its rule up afresh.
void Form1::showRelayMenu(int index, const QPoint &globalPos)
{
    const int relay = index + 1;
    const keeper::RelayRule &rule = m_rules.relay(relay);
    const keeper::InterlockGroup *group = m_rules.groupOf(relay);
    auto *menu = new QMenu(this);
    // popup() does not wait for the menu to close, so the menu has to delete itself; otherwise one
    // would stay behind under the form for each time it was asked for.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("RelayMenu"));
    menu->setAccessibleName(Picture1[index]->accessibleName());
    // Each entry acts once the menu has closed: its dialog is then the only one open.
    const auto add = [&](const QString &text, void (Form1::*slot)(int)) {
        QAction *action = menu->addAction(text);
        // `slot` and `index` are captured by value because this function has returned by the time
        // an entry is chosen. The receiver is the form, not the menu, so the queued call still
        // arrives when the menu is already gone.
        connect(
            action, &QAction::triggered, this, [this, slot, index] { (this->*slot)(index); },
            Qt::QueuedConnection);
        return action;
    };
    const auto valued = [](const QString &caption, const QString &value) {
        // Without a value the entry reads "Nume...", with one "Nume: pump...". Both texts go in
        // with a single arg() call, so a "%1" or "%2" inside a relay's name is shown as typed and
        // not filled in.
        return value.isEmpty() ? caption + QStringLiteral("...")
                               : QStringLiteral("%1: %2...").arg(caption, value);
    };
    const auto duration = [](const std::optional<int> &ms) {
        return ms ? keeper::formatDuration(*ms) : QString();
    };
    // "Puls" goes at once with the relay's pulse time; without one it asks for a time first.
    add(rule.pulseMs ? QStringLiteral("Puls (%1)").arg(keeper::formatDuration(*rule.pulseMs))
                     : QStringLiteral("Puls..."),
        &Form1::Puls_Click);
    menu->addSeparator();
    add(valued(QStringLiteral("Nume"), rule.name), &Form1::Nume_Click);
    add(valued(QStringLiteral("Durata puls"), duration(rule.pulseMs)), &Form1::DurataPuls_Click);
    add(valued(QStringLiteral("Timp maxim pornit"), duration(rule.longestMs)),
        &Form1::TimpMaxim_Click);
    add(valued(QStringLiteral("Grup de interblocare"),
               group ? relayList(group->relays) : QString()),
        &Form1::Grup_Click);
    // A group without a dead time shows "0", so that it differs from a relay in no group, whose
    // entry has no value and is disabled below.
    QAction *dead = add(valued(QStringLiteral("Timp mort"),
                               group ? (group->deadMs > 0 ? keeper::formatDuration(group->deadMs)
                                                          : QStringLiteral("0"))
                                     : QString()),
                        &Form1::TimpMort_Click);
    dead->setEnabled(group != nullptr); // a dead time is a group's
    menu->popup(globalPos);
}

// Returns false when the dialog was cancelled or the text could not be read; the fault has then
// been shown already, and the caller just stops. True with `chosen` empty means the field was left
// blank, which each caller reads in its own way: no pulse, no limit or a dead time of 0.
bool Form1::askDuration(const QString &title, const QString &label,
                        const std::optional<int> &current, int shortestMs, int longestMs,
                        std::optional<int> &chosen)
{
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, title, label, QLineEdit::Normal,
                              current ? keeper::formatDuration(*current) : QString(), &ok)
            .trimmed();
    if (!ok)
        return false;
    if (text.isEmpty()) {
        chosen.reset();
        return true;
    }
    QString why;
    // `chosen` is overwritten even when the text is refused, so a caller must not use it after a
    // false return.
    chosen = keeper::parseDuration(text, &why, shortestMs, longestMs);
    if (!chosen) {
        guarded([&] { showFault(inputError(QStringLiteral("%1: %2").arg(title, why))); });
        return false;
    }
    return true;
}

// A stored pulse time is used without asking. A time typed here serves this one pulse and is not
// stored; a blank answer switches nothing.
void Form1::Puls_Click(int index)
{
    const int relay = index + 1;
    std::optional<int> ms = m_rules.relay(relay).pulseMs;
    if (!ms &&
        (!askDuration(
             QStringLiteral("Puls"),
             QStringLiteral("Cat timp sta pornit releul %1 (500ms, 2s, 1.5s, 10m):").arg(relay),
             std::nullopt, keeper::kShortestMs, keeper::kLongestMs, ms) ||
         !ms))
        return;
    guarded([&] { m_relays.SwitchRelay(std::uint8_t(relay), RelayControl::kOn, ms); });
}

void Form1::Nume_Click(int index)
{
    const int relay = index + 1;
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, QStringLiteral("Nume"),
                              QStringLiteral("Numele releului %1 (gol: fara nume):").arg(relay),
                              QLineEdit::Normal, m_rules.relay(relay).name, &ok)
            .trimmed();
    if (!ok)
        return;
    // The name is checked inside the change, against the rules just read from the store, because
    // m_rules may be older. The text returned is the reason for refusing; an empty one lets the
    // change go on.
    changeRules(index, [&](keeper::RelayRules &rules) -> QString {
        if (!name.isEmpty()) {
            if (const QString why = keeper::nameFault(name); !why.isEmpty())
                return QStringLiteral("Relay %1 keeps its name: %2").arg(relay).arg(why);
            // The relay's own present name is let through, so confirming the dialog unchanged is
            // no fault.
            if (const auto other = rules.relayNamed(name); other && *other != relay)
                return QStringLiteral("Relay %1 keeps its name: the name '%2' is relay %3's "
                                      "already")
                    .arg(relay)
                    .arg(name)
                    .arg(*other);
        }
        rules.relay(relay).name = name;
        return {};
    });
}

void Form1::DurataPuls_Click(int index)
{
    const int relay = index + 1;
    std::optional<int> ms;
    if (!askDuration(
            QStringLiteral("Durata puls"),
            QStringLiteral("Pulsul releului %1 (500ms, 2s, 1.5s, 10m; gol: niciunul):").arg(relay),
            m_rules.relay(relay).pulseMs, keeper::kShortestMs, keeper::kLongestMs, ms))
        return;
    // A blank answer clears the pulse time; the menu's "Puls" then asks for one again.
    changeRules(index, [&](keeper::RelayRules &rules) {
        rules.relay(relay).pulseMs = ms;
        return QString();
    });
}

void Form1::TimpMaxim_Click(int index)
{
    const int relay = index + 1;
    std::optional<int> ms;
    if (!askDuration(QStringLiteral("Timp maxim pornit"),
                     QStringLiteral("Cel mai mult cat sta pornit releul %1 (30s, 10m, 1h; gol: "
                                    "oricat):")
                         .arg(relay),
                     m_rules.relay(relay).longestMs, keeper::kShortestMs, keeper::kLongestMs, ms))
        return;
    changeRules(index, [&](keeper::RelayRules &rules) {
        rules.relay(relay).longestMs = ms;
        return QString();
    });
}

// The list typed replaces the whole group, it does not add to it. With relay 1 in the group 1,2,3,
// typing "2" leaves the group 1,2 and relay 3 in none; a blank answer dissolves the group for all
// its relays.
void Form1::Grup_Click(int index)
{
    const int relay = index + 1;
    const keeper::InterlockGroup *group = m_rules.groupOf(relay);
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, QStringLiteral("Grup de interblocare"),
                              QStringLiteral("Releele interblocate cu releul %1, de ex. 2,3 (gol: "
                                             "niciunul):")
                                  .arg(relay),
                              QLineEdit::Normal,
                              group ? relayList(group->relays, relay) : QString(), &ok)
            .trimmed();
    if (!ok)
        return;
    // The relays named, with this one: its group from now on, in place of the one it was in.
    std::vector<int> members{relay};
    for (const QString &word :
         text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
        bool number = false;
        const int other = word.toInt(&number);
        // Only a single digit passes: "02" and "+2" would convert to a number but are refused by
        // their length.
        if (!number || word.size() != 1 || other < 1 || other > keeper::kRelays) {
            guarded([&] {
                showFault(inputError(QStringLiteral("Grup de interblocare: '%1' is not a relay: "
                                                    "give relays 1 to 8, as 2,3")
                                         .arg(word.left(16))));
            });
            return;
        }
        // Repeats and the relay itself are dropped: "1,2,2" typed for relay 1 gives {1, 2}.
        if (std::find(members.begin(), members.end(), other) == members.end())
            members.push_back(other);
    }
    std::sort(members.begin(), members.end());
    changeRules(index, [&](keeper::RelayRules &rules) -> QString {
        const keeper::InterlockGroup *was = rules.groupOf(relay);
        // Copied out now, since `was` points into rules.groups and is no longer valid once the
        // groups are erased below. The new group keeps the old one's dead time; a relay that had
        // no group starts with 0.
        const int deadMs = was ? was->deadMs : 0;
        for (const int other : members) {
            const keeper::InterlockGroup *its = rules.groupOf(other);
            // Groups are compared by address: members of this relay's present group may stay,
            // while a relay from any other group stops the change before anything is erased.
            if (its && its != was)
                return QStringLiteral("Relay %1 is in the interlock group %2 already: take it out "
                                      "of that group first")
                    .arg(other)
                    .arg(relayList(its->relays));
        }
        std::erase_if(rules.groups, [relay](const keeper::InterlockGroup &each) {
            return std::find(each.relays.begin(), each.relays.end(), relay) != each.relays.end();
        });
        // One relay alone is no group: with only itself left, the erased group is not replaced and
        // its dead time goes with it.
        if (members.size() >= 2)
            rules.groups.push_back(keeper::InterlockGroup{members, deadMs});
        return {};
    });
}

void Form1::TimpMort_Click(int index)
{
    const int relay = index + 1;
    const keeper::InterlockGroup *group = m_rules.groupOf(relay);
    if (!group)
        return;
    std::optional<int> ms;
    // The lower bound is 0 here, not kShortestMs, because a group may do without a dead time.
    if (!askDuration(QStringLiteral("Timp mort"),
                     QStringLiteral("Cat asteapta grupul %1 intre oprire si pornire (0 la %2; "
                                    "500ms, 1s):")
                         .arg(relayList(group->relays))
                         .arg(keeper::formatDuration(keeper::kLongestDeadMs)),
                     group->deadMs, 0, keeper::kLongestDeadMs, ms))
        return;
    changeRules(index, [&](keeper::RelayRules &rules) -> QString {
        // The group is looked up again because these rules come from the store, where it may have
        // changed while the dialog was open.
        for (keeper::InterlockGroup &each : rules.groups) {
            if (std::find(each.relays.begin(), each.relays.end(), relay) != each.relays.end()) {
                each.deadMs = ms.value_or(0);
                return {};
            }
        }
        return QStringLiteral("Relay %1 is in no interlock group now").arg(relay);
    });
}

// Reads the port's stored rules, lets `change` edit a copy, and stores and uses the result only
// when every check has passed. Each refusal returns before store(), so both the stored text and
// m_rules stay as they were. `change` runs before this returns, which is why callers may capture
// their locals by reference.
void Form1::changeRules(int index, const std::function<QString(keeper::RelayRules &rules)> &change)
{
    guarded([&] {
        const auto port = rulesPort();
        if (!port) {
            showFault(inputError(QStringLiteral("The port field names no port: relay rules are "
                                                "kept for a port")));
            return;
        }
        const QByteArray key = store::relayRulesKey(*port);
        // What the store holds now: another window, or a hand, may have changed it meanwhile.
        const auto parsed = keeper::parseRules(storedRulesText(*port));
        // Unreadable rules stop the change, since storing writes the whole set anew and would
        // replace text that somebody could still correct by hand.
        if (const auto *why = std::get_if<QString>(&parsed)) {
            showFault(RuntimeError{tervalo::errc::RulesUnusable,
                                   QStringLiteral("The relay rules stored for port %1 (\"%2\" in "
                                                  "%3) cannot be read: %4; correct them there "
                                                  "first")
                                       .arg(*port)
                                       .arg(QLatin1String(key), m_store.location(), *why)
                                       .toStdString()});
            return;
        }
        keeper::RelayRules rules = std::get<keeper::RelayRules>(parsed);
        if (const QString why = change(rules); !why.isEmpty()) {
            showFault(inputError(why));
            return;
        }
        // Stored as every program reads it back.
        const QString text = keeper::formatRules(rules);
        // Reading the text back puts the rules as a whole through the parser's checks, beyond what
        // the single change looked at. The set read back, not the edited copy, is what the window
        // goes on with.
        const auto again = keeper::parseRules(text);
        if (const auto *why = std::get_if<QString>(&again)) {
            showFault(inputError(
                QStringLiteral("Relay %1's rules stay as they were: %2").arg(index + 1).arg(*why)));
            return;
        }
        store(key.constData(), text);
        m_rulesPort = port;
        m_rulesFaultShown.clear();
        useRules(std::get<keeper::RelayRules>(again), std::nullopt);
    });
}
