// SPDX-License-Identifier: MIT
#include "topics.h"

#include "durations.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace tervalo::mqtt {

namespace {

// "3" gives 3; anything but one digit from 1 to 8 gives nothing.
std::optional<int> relayLevel(QStringView level)
{
    // The size is tested first, so an empty level is never indexed. "0" gives nothing: relay/0/set
    // is no second way to say all/set. The upper end is the character '8', which works only while
    // kRelays is a single digit.
    if (level.size() == 1 && level[0] >= QLatin1Char('1') && level[0] <= QLatin1Char('0' + kRelays))
        return level[0].unicode() - '0';
    return std::nullopt;
}

} // namespace

QString Topics::commandTopic(int relay) const
{
    // The number is filled into the literal alone, before the base is put in front, so a "%1" in
    // the base would stay as it is.
    return relay == 0 ? m_base + QLatin1String("/all/set")
                      : m_base + QStringLiteral("/relay/%1/set").arg(relay);
}

QStringList Topics::commandTopics() const
{
    // Relay 0 stands for all/set, so the list is that topic followed by the eight relays' own.
    QStringList topics{commandTopic(0)};
    for (int relay = 1; relay <= kRelays; ++relay)
        topics << commandTopic(relay);
    return topics;
}

QString Topics::stateTopic(int relay) const
{
    return m_base + QStringLiteral("/relay/%1/state").arg(relay);
}

QString Topics::sourceTopic(int relay) const
{
    return m_base + QStringLiteral("/relay/%1/source").arg(relay);
}

TopicKind Topics::classify(const QString &topic) const
{
    // The prefix alone is not enough: with the base "tervalo/port5", the topic
    // "tervalo/port50/relay/1/set" begins with it too, but has "0" where the slash must be. The
    // size is compared before that character is read, so the bare base is foreign as well.
    if (!topic.startsWith(m_base) || topic.size() <= m_base.size() ||
        topic[m_base.size()] != QLatin1Char('/'))
        return ForeignTopic{};
    const QStringView rest = QStringView(topic).mid(m_base.size() + 1);
    if (rest == QLatin1String("all/set"))
        return CommandTopic{0};
    if (rest == QLatin1String("availability") || rest == QLatin1String("error") ||
        rest == QLatin1String("board/availability"))
        return OwnTopic{};
    // Empty levels are kept by the split: "relay/3/set" has three levels and is a command for
    // relay 3, while "relay/3/set/" has four and ends up unknown.
    const auto levels = rest.split(QLatin1Char('/'));
    if (levels.size() == 3 && levels[0] == QLatin1String("relay")) {
        if (const auto relay = relayLevel(levels[1])) {
            if (levels[2] == QLatin1String("set"))
                return CommandTopic{*relay};
            if (levels[2] == QLatin1String("state") || levels[2] == QLatin1String("source"))
                return OwnTopic{};
        }
    }
    // Also reached by a relay number out of range, such as relay/9/set, and by an unfamiliar last
    // level after a good number.
    return UnknownTopic{};
}

std::optional<bool> commandPayload(const QByteArray &payload)
{
    // The length is checked before the lower-case copy is made, so a large payload costs nothing.
    if (payload.size() > kMaxCommandPayload)
        return std::nullopt;
    const QByteArray word = payload.toLower();
    // The whole payload must match: "on" followed by a newline or a blank is no command.
    if (word == "on" || word == "1" || word == "true")
        return true;
    if (word == "off" || word == "0" || word == "false")
        return false;
    return std::nullopt;
}

bool isTimedPayload(const QByteArray &payload)
{
    // Only the first byte counts. JSON with a blank before its brace is not a timed command, and
    // commandPayload gives nothing for it either.
    return payload.startsWith('{');
}

std::variant<Command, QString> timedCommand(const QByteArray &payload)
{
    if (payload.size() > kMaxTimedPayload)
        return QStringLiteral("a timed command is at most %1 bytes").arg(kMaxTimedPayload);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON (%1 at byte %2)")
            .arg(error.errorString())
            .arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("not a JSON object");
    const QJsonObject object = document.object();
    // An unknown key is refused because ignoring it could change the meaning: with "for" misspelt,
    // a relay meant to be on for 2 s would stay on. The key is cut to 20 characters in the answer.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != QLatin1String("state") && it.key() != QLatin1String("for"))
            return QStringLiteral("\"%1\" is no key of a command: give \"state\" and \"for\"")
                .arg(it.key().left(20));
    }
    const QJsonValue state = object.value(QLatin1String("state"));
    // The text goes through commandPayload, so it takes the same words as a plain command. It has
    // to be a JSON string: a bare true or 1 is refused.
    const auto on = state.isString() ? commandPayload(state.toString().toUtf8()) : std::nullopt;
    if (!on)
        return QStringLiteral("\"state\" is \"ON\" or \"OFF\"");
    Command command{*on, std::nullopt};
    const QJsonValue time = object.value(QLatin1String("for"));
    // Undefined means that the key is absent. An explicit null is not undefined and falls through
    // to the range message at the end.
    if (time.isUndefined())
        return command;
    const QString range = QStringLiteral("\"for\" is 0.05 to 86400 seconds (a number), or a "
                                         "duration from 50ms to 24h (\"500ms\", \"2s\", \"10m\")");
    if (time.isDouble()) {
        // Seconds become whole milliseconds: 2.5 gives 2500.
        const double ms = time.toDouble() * 1000;
        const double rounded = std::round(ms);
        // Tested before the conversion to int below, which is undefined for a value that does not
        // fit. A number such as 1e308 is valid JSON but becomes infinite when multiplied by 1000.
        if (!std::isfinite(ms) || rounded < keeper::kShortestMs || rounded > keeper::kLongestMs)
            return range;
        // At most three decimals, as the sharing protocol's "for" takes them.
        if (std::abs(ms - rounded) > 1e-6 * rounded)
            return QStringLiteral("\"for\" has at most three decimals");
        command.forMs = int(rounded);
        return command;
    }
    if (time.isString()) {
        QString why;
        // An empty result means that the text was refused, with the reason in `why`; it must not
        // be returned as it is, since a Command without forMs is a lasting one.
        command.forMs = keeper::parseDuration(time.toString(), &why);
        if (!command.forMs)
            return QStringLiteral("\"for\": %1").arg(why);
        return command;
    }
    return range;
}

QByteArray statePayload(bool on)
{
    // These words must stay equal to state_on and state_off in Discovery::config, or Home
    // Assistant would not recognise the states.
    return on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

QString shownPayload(const QByteArray &payload, int limit)
{
    QString shown;
    for (qsizetype i = 0; i < payload.size() && shown.size() < limit; ++i) {
        // Made unsigned first: where char is signed, a byte from 0x80 up would be negative and
        // fail to give two hex digits.
        const auto c = static_cast<unsigned char>(payload[i]);
        // The backslash is escaped too, so a payload that spells out \x0a is told apart from one
        // with a real newline. No control character reaches the log line.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            shown += QLatin1Char(char(c));
        else
            shown += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    if (shown.size() >= limit && payload.size() > limit)
        shown += QStringLiteral("... (%1 bytes)").arg(payload.size());
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

QString boardIdFor(const QString &base)
{
    // Each character has a code of its own and no code is the start of another, so two bases
    // never give one id: letters and digits stand for themselves, / is _, - is --, and every
    // other byte of the UTF-8 text is - and two hex digits ("tervalo_port5" gives
    // "tervalo-5fport5", "tervalo/port5" gives "tervalo_port5").
    QString id;
    // Capitals are kept, since topics that differ only in case are different topics. A letter
    // outside ASCII gives a code for each of its bytes: "é" becomes "-c3-a9".
    for (const char byte : base.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            id += QLatin1Char(char(c));
        else if (c == '/')
            id += QLatin1Char('_');
        else if (c == '-')
            id += QLatin1String("--");
        else
            id += QStringLiteral("-%1").arg(int(c), 2, 16, QLatin1Char('0'));
    }
    return id;
}

QString Discovery::objectId(int relay) const
{
    // Made from the board and the number, not from the relay's name: it is the switch's unique_id,
    // so renaming a relay keeps the same entity in Home Assistant.
    return QStringLiteral("%1_relay%2").arg(boardId).arg(relay);
}

QString Discovery::configTopic(int relay) const
{
    // Both values go in with one call, so a "%2" inside the prefix is not filled in.
    return QStringLiteral("%1/switch/%2/config").arg(prefix, objectId(relay));
}

QByteArray Discovery::config(const Topics &topics, int relay) const
{
    const auto available = [](const QString &topic) {
        return QJsonObject{{QStringLiteral("topic"), topic},
                           {QStringLiteral("payload_available"), QLatin1String(kOnline)},
                           {QStringLiteral("payload_not_available"), QLatin1String(kOffline)}};
    };
    // The same identifier in each relay's config makes Home Assistant group the switches under one
    // device.
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{boardId}},
        {QStringLiteral("name"), boardName},
        {QStringLiteral("manufacturer"), QStringLiteral("Tervalo")},
        {QStringLiteral("model"), QStringLiteral("8-relay serial board")},
        {QStringLiteral("sw_version"), version},
    };
    // What published the config; the project has no web address to give as its URL.
    const QJsonObject origin{
        {QStringLiteral("name"), QStringLiteral("Tervalo")},
        {QStringLiteral("sw_version"), version},
    };
    // Relays count from 1 and the array from 0; a relay outside 1 to 8 makes at() throw.
    const QString &name = names.at(std::size_t(relay - 1));
    // With "optimistic" false, Home Assistant shows a change only once the state topic reports it.
    // With "retain" false, the broker keeps no command of its that would be replayed to the bridge
    // on a later subscription.
    QJsonObject config{
        {QStringLiteral("name"), name.isEmpty() ? QStringLiteral("Relay %1").arg(relay) : name},
        {QStringLiteral("unique_id"), objectId(relay)},
        {QStringLiteral("command_topic"), topics.commandTopic(relay)},
        {QStringLiteral("state_topic"), topics.stateTopic(relay)},
        {QStringLiteral("payload_on"), QStringLiteral("ON")},
        {QStringLiteral("payload_off"), QStringLiteral("OFF")},
        {QStringLiteral("state_on"), QStringLiteral("ON")},
        {QStringLiteral("state_off"), QStringLiteral("OFF")},
        // Available while the bridge is (its Last Will says otherwise) and the board is.
        {QStringLiteral("availability"), QJsonArray{available(topics.availabilityTopic()),
                                                    available(topics.boardAvailabilityTopic())}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("optimistic"), false},
        {QStringLiteral("qos"), 1},
        {QStringLiteral("retain"), false},
        {QStringLiteral("device"), device},
        {QStringLiteral("origin"), origin},
    };
    // Home Assistant 2025.10 and later take it for a new entity's id; earlier ones since 2021.11
    // drop a key they do not know. Never "object_id", which 2026.4 no longer takes.
    if (const QString entity = defaultEntityId(topics.base(), relay); !entity.isEmpty())
        config.insert(QStringLiteral("default_entity_id"), entity);
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

QString entitySlug(const QString &text, qsizetype most)
{
    // Accents go with the decomposition; letters of other scripts give nothing.
    const QString plain = text.normalized(QString::NormalizationForm_KD).toLower();
    QString slug;
    for (const QChar c : plain) {
        // A combining mark is dropped without a "_", or an accent would split its word. Anything
        // else gives one "_" unless the slug is empty or already ends in one: "Küche  1" becomes
        // "kuche_1".
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            slug += c;
        else if (c.category() == QChar::Mark_NonSpacing)
            continue;
        else if (!slug.isEmpty() && !slug.endsWith(QLatin1Char('_')))
            slug += QLatin1Char('_');
    }
    while (slug.endsWith(QLatin1Char('_')))
        slug.chop(1);
    if (slug.size() > most) {
        constexpr qsizetype kHash = 8;
        const QString hash =
            QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)
                                    .toHex()
                                    .left(kHash));
        // Leaves room for "_" and the hash: with `most` 32, 23 characters are kept and 23 + 1 + 8
        // is 32. `most` must be at least 9, since left() with a negative count returns the whole
        // text. The hash is of the original text, so long names that share their beginning still
        // differ.
        slug = slug.left(most - kHash - 1);
        while (slug.endsWith(QLatin1Char('_')))
            slug.chop(1);
        slug += QLatin1Char('_') + hash;
    }
    return slug;
}

QString Discovery::defaultEntityId(const QString &base, int relay) const
{
    if (names.at(std::size_t(relay - 1)).isEmpty())
        return {};
    // Unique per board (one base topic each), and per relay on it.
    const auto own = [this](int number) {
        // A name without a usable letter or digit, such as one wholly in Cyrillic, falls back to
        // the relay's number.
        const QString slug = entitySlug(names.at(std::size_t(number - 1)), 32);
        return slug.isEmpty() ? QStringLiteral("relay%1").arg(number) : slug;
    };
    QString slug = own(relay);
    // Each of two relays with the same slug finds the other and adds its own number: relays 1 and
    // 3 both named "Pump" give "pump_relay1" and "pump_relay3", whichever is asked first. Relays
    // without a name are passed over, as they get no entity id.
    for (int other = 1; other <= kRelays; ++other) {
        if (other != relay && !names.at(std::size_t(other - 1)).isEmpty() && own(other) == slug) {
            slug += QStringLiteral("_relay%1").arg(relay);
            break;
        }
    }
    // "tervalo/benchpc/port5" becomes "tervalo_benchpc_port5"; a base that leaves nothing gets a
    // fixed word, so the id never begins with "switch._".
    QString board = entitySlug(base, 120);
    if (board.isEmpty())
        board = QStringLiteral("tervalo");
    return QStringLiteral("switch.%1_%2").arg(board, slug);
}

} // namespace tervalo::mqtt
