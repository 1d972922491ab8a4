// SPDX-License-Identifier: MIT
#include "relay_rules.h"

#include "durations.h"

#include <algorithm>

namespace tervalo::keeper {

namespace {

// What a clause may show of itself in a message.
QString shownClause(QStringView clause)
{
    const QString text = clause.trimmed().toString();
    return text.size() > 60 ? text.left(60) + QStringLiteral("...") : text;
}

// Splits at blanks, then each piece at tabs, and leaves out empty pieces. The words are views into
// `text`, which must outlive them.
QList<QStringView> blankSeparated(QStringView text)
{
    QList<QStringView> words;
    for (const QStringView word : text.tokenize(u' ', Qt::SkipEmptyParts)) {
        for (const QStringView part : word.tokenize(u'\t', Qt::SkipEmptyParts))
            words.append(part);
    }
    return words;
}

// Takes exactly one digit, so "12" and "01" are no relays. The comparison with '0' + kRelays holds
// only while kRelays is at most 9.
std::optional<int> relayNumber(QStringView word)
{
    if (word.size() != 1 || word[0] < QLatin1Char('1') || word[0] > QLatin1Char('0' + kRelays))
        return std::nullopt;
    return word[0].unicode() - '0';
}

// Names differ only if they differ beyond case: "Pump" and "pump" are the same name.
bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// One clause into `rules`; the reason when it cannot be used.
QString addClause(RelayRules &rules, QStringView clause)
{
    const QList<QStringView> words = blankSeparated(clause);
    // An empty clause is no error, so a text may end in ";" or be blank altogether.
    if (words.isEmpty())
        return {};
    if (words[0] == QLatin1String("group")) {
        InterlockGroup group;
        if (words.size() < 2)
            return QStringLiteral("a group names its relays: group 1,2");
        // Empty parts are kept here, so "1,,2" is refused. So is "1, 2", because the blank has
        // already split it and the first word ends in a comma.
        for (const QStringView part : words[1].tokenize(u',')) {
            const auto number = relayNumber(part);
            if (!number)
                return QStringLiteral("'%1' is not a relay: give 1 to 8").arg(part.toString());
            if (std::find(group.relays.begin(), group.relays.end(), *number) != group.relays.end())
                return QStringLiteral("relay %1 is named twice in the group").arg(*number);
            // Looks at the groups from earlier clauses as well. A relay is thus in one group at
            // most, which groupOf() relies on when it returns the first match.
            if (rules.groupOf(*number))
                return QStringLiteral("relay %1 is in another group already").arg(*number);
            group.relays.push_back(*number);
        }
        if (group.relays.size() < 2)
            return QStringLiteral("a group has two relays or more");
        // Sorted so that "group 3,1" and "group 1,3" are stored, and written by formatRules(), in
        // the same way.
        std::sort(group.relays.begin(), group.relays.end());
        for (qsizetype i = 2; i < words.size(); ++i) {
            if (!words[i].startsWith(QLatin1String("dead=")))
                return QStringLiteral("'%1' is no word of a group: give dead=DURATION")
                    .arg(words[i].toString());
            QString why;
            // mid(5) skips "dead=". The lower bound of 0 is given so that a group may have no dead
            // time. If the word comes twice, the last one counts.
            const auto dead = parseDuration(words[i].mid(5), &why, 0, kLongestDeadMs);
            if (!dead)
                return QStringLiteral("the dead time: %1").arg(why);
            group.deadMs = *dead;
        }
        rules.groups.push_back(std::move(group));
        return {};
    }
    const auto number = relayNumber(words[0]);
    if (!number)
        return QStringLiteral("a clause begins with a relay, 1 to 8, or \"group\"");
    // Begins with what the relay already has, so clauses add up: "1 name=pump; 1 pulse=..." keeps
    // the name. The copy is stored only after every word has been accepted.
    RelayRule rule = rules.relay(*number);
    if (words.size() < 2)
        return QStringLiteral("relay %1 has no rule: give name=, longest= or pulse=").arg(*number);
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QStringView word = words[i];
        // Without "=" the whole word is the key and the value is empty, so a bare "name" is
        // refused by nameFault() as an empty name.
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        const QStringView key = equals < 0 ? word : word.first(equals);
        const QStringView value = equals < 0 ? QStringView() : word.mid(equals + 1);
        if (key == QLatin1String("name")) {
            if (const QString fault = nameFault(value); !fault.isEmpty())
                return fault;
            // Leaving out the relay itself lets a clause repeat or change the case of its own
            // name; any other relay's name is taken.
            for (int other = 1; other <= kRelays; ++other) {
                if (other != *number && sameName(rules.relay(other).name, value))
                    return QStringLiteral("the name '%1' is relay %2's already")
                        .arg(value.toString())
                        .arg(other);
            }
            rule.name = value.toString();
        } else if (key == QLatin1String("longest") || key == QLatin1String("pulse")) {
            QString why;
            const auto ms = parseDuration(value, &why);
            if (!ms)
                return QStringLiteral("%1: %2").arg(key.toString(), why);
            (key == QLatin1String("longest") ? rule.longestMs : rule.pulseMs) = *ms;
        } else {
            return QStringLiteral("'%1' is no rule of a relay: give name=, longest= or pulse=")
                .arg(word.toString());
        }
    }
    rules.relay(*number) = rule;
    return {};
}

} // namespace

// Ignores case. Relays without a name are skipped, as an empty `name` would otherwise match the
// first of them.
std::optional<int> RelayRules::relayNamed(QStringView name) const
{
    for (int number = 1; number <= kRelays; ++number) {
        if (!relay(number).name.isEmpty() && sameName(relay(number).name, name))
            return number;
    }
    return std::nullopt;
}

// The pointer goes into `groups` and is good only until that list changes. A relay in no group
// gives nullptr, which callers test for.
const InterlockGroup *RelayRules::groupOf(int number) const
{
    for (const InterlockGroup &group : groups) {
        if (std::find(group.relays.begin(), group.relays.end(), number) != group.relays.end())
            return &group;
    }
    return nullptr;
}

// Names and pulse lengths do not count: only groups and longest on-times ask for something to be
// done around or after a line.
bool RelayRules::needsKeeping() const
{
    return !groups.empty() || std::any_of(relays.begin(), relays.end(), [](const RelayRule &rule) {
        return rule.longestMs.has_value();
    });
}

// Stricter than needsKeeping(): a single name is enough to make the rules not empty.
bool RelayRules::isEmpty() const
{
    return *this == RelayRules();
}

// In the order of the relays but without gaps, so a position in the list is not a relay number:
// with only relays 2 and 5 named, they stand at 0 and 1.
QStringList RelayRules::names() const
{
    QStringList names;
    for (const RelayRule &rule : relays) {
        if (!rule.name.isEmpty())
            names << rule.name;
    }
    return names;
}

// Built at the first call and kept, so the reference stays good. nameFault() compares without
// case, which rules out "All" as well as "all".
const QStringList &reservedWords()
{
    static const QStringList words = {
        QStringLiteral("all"),   QStringLiteral("on"),      QStringLiteral("off"),
        QStringLiteral("pulse"), QStringLiteral("for"),     QStringLiteral("until"),
        QStringLiteral("relay"), QStringLiteral("group"),   QStringLiteral("name"),
        QStringLiteral("dead"),  QStringLiteral("longest"), QStringLiteral("watch"),
        QStringLiteral("state"), QStringLiteral("rules"),   QStringLiteral("none")};
    return words;
}

// Returns an empty string for a usable name, else the reason. The allowed characters leave out
// blanks, "=" , ";" and ",", so a name can stand in a clause without splitting it.
QString nameFault(QStringView name)
{
    const QString shown = name.left(kLongestName).toString();
    if (name.isEmpty())
        return QStringLiteral("a name has one character or more");
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (name.size() > kLongestName)
        return QStringLiteral("the name '%1...' is longer than %2 characters")
            .arg(shown)
            .arg(kLongestName);
    // A name can therefore not be mistaken for a relay number. The empty name was returned above,
    // so name[0] exists.
    if (!name[0].isLetter())
        return QStringLiteral("the name '%1' does not begin with a letter").arg(shown);
    for (const QChar c : name) {
        // Letters may be of any script, but digits only 0 to 9; QChar::isDigit() would let in
        // those of other scripts.
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!c.isLetter() && !digit && c != QLatin1Char('-') && c != QLatin1Char('_') &&
            c != QLatin1Char('.'))
            return QStringLiteral("the name '%1' holds '%2': a name has letters, digits 0 to 9, "
                                  "'-', '_' and '.'")
                .arg(shown, QString(c));
    }
    for (const QString &word : reservedWords()) {
        if (name.compare(word, Qt::CaseInsensitive) == 0)
            return QStringLiteral("'%1' is a word of the command line, not a name").arg(shown);
    }
    return {};
}

// All or nothing: the clauses go into a copy, and `rules` is replaced only when the last one has
// been accepted. Each clause sees those before it, so a name or relay used twice in one text is
// found.
QString addRules(RelayRules &rules, QStringView text)
{
    RelayRules added = rules;
    int index = 0;
    for (const QStringView clause : text.tokenize(u';')) {
        // Empty clauses are counted too, so in "1 name=pump;;x" the fault is reported for rule 3.
        ++index;
        // Clause and reason are filled in by one arg() call, so a "%3" typed in the clause is not
        // taken for a placeholder.
        if (const QString why = addClause(added, clause); !why.isEmpty())
            return QStringLiteral("rule %1 ('%2'): %3").arg(index).arg(shownClause(clause), why);
    }
    rules = std::move(added);
    return {};
}

std::variant<RelayRules, QString> parseRules(QStringView text)
{
    RelayRules rules;
    if (QString why = addRules(rules, text); !why.isEmpty())
        return why;
    return rules;
}

// Writes the clause form that addClause() reads, relays first and then groups. Without names, a
// relay that has nothing but a name is left out.
QString formatRules(const RelayRules &rules, bool withNames)
{
    QStringList clauses;
    for (int number = 1; number <= kRelays; ++number) {
        const RelayRule &rule = rules.relay(number);
        QString clause = QString::number(number);
        if (withNames && !rule.name.isEmpty())
            clause += QStringLiteral(" name=") + rule.name;
        if (rule.longestMs)
            clause += QStringLiteral(" longest=") + formatDuration(*rule.longestMs);
        if (rule.pulseMs)
            clause += QStringLiteral(" pulse=") + formatDuration(*rule.pulseMs);
        // The relay number is one character, so anything longer means at least one rule was added.
        if (clause.size() > 1)
            clauses << clause;
    }
    for (const InterlockGroup &group : rules.groups) {
        QStringList relays;
        for (const int relay : group.relays)
            relays << QString::number(relay);
        QString clause = QStringLiteral("group ") + relays.join(QLatin1Char(','));
        if (group.deadMs > 0)
            clause += QStringLiteral(" dead=") + formatDuration(group.deadMs);
        clauses << clause;
    }
    return clauses.join(QStringLiteral("; "));
}

// The rules as a sentence for people, not for parsing. Unlike formatRules() it states a dead time
// of 0, and gives "none" when there is nothing to tell.
QString describeRules(const RelayRules &rules)
{
    QStringList parts;
    for (int number = 1; number <= kRelays; ++number) {
        const RelayRule &rule = rules.relay(number);
        QStringList what;
        if (rule.longestMs)
            what << QStringLiteral("at most %1 on").arg(formatDuration(*rule.longestMs));
        if (rule.pulseMs)
            what << QStringLiteral("pulse %1").arg(formatDuration(*rule.pulseMs));
        if (what.isEmpty() && rule.name.isEmpty())
            continue;
        QString part = QStringLiteral("relay %1").arg(number);
        if (!rule.name.isEmpty())
            part += QStringLiteral(" (%1)").arg(rule.name);
        if (!what.isEmpty())
            part += QLatin1Char(' ') + what.join(QStringLiteral(", "));
        parts << part;
    }
    for (const InterlockGroup &group : rules.groups) {
        QStringList relays;
        for (const int relay : group.relays)
            relays << QString::number(relay);
        // Taken off so that "and" comes before the last: 1, 2 and 3. takeLast() needs a list that
        // is not empty; addClause() makes groups of two or more.
        const QString last = relays.takeLast();
        parts << QStringLiteral("relays %1 and %2 interlocked, dead time %3")
                     .arg(relays.join(QStringLiteral(", ")), last,
                          group.deadMs > 0 ? formatDuration(group.deadMs) : QStringLiteral("0"));
    }
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral("; "));
}

} // namespace tervalo::keeper
