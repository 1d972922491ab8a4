// SPDX-License-Identifier: MIT
#pragma once
// The bridge's topics under its base and what their payloads mean: commands in, states,
// availability, errors and Home Assistant discovery out. Plain text in, plain text out: nothing
// here touches a broker or a port.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <variant>

namespace tervalo::mqtt {

inline constexpr int kRelays = 8;
// A command payload is at most "false"; a longer one is refused unread, unless it is a timed
// command's JSON (it begins with "{"), which may be this long.
inline constexpr qsizetype kMaxCommandPayload = 16;
inline constexpr qsizetype kMaxTimedPayload = 128;

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";

// A command: relay 1 to 8, or 0 for all relays.
struct CommandTopic
{
    int relay = 0;
};
// A topic the bridge publishes itself (states, availability, errors): not a command, and not
// worth a word when it comes back.
struct OwnTopic
{
};
// Under the base but neither: logged and ignored.
struct UnknownTopic
{
};
// Outside the base altogether (a subscription never brings one, but a broker might).
struct ForeignTopic
{
};
using TopicKind = std::variant<CommandTopic, OwnTopic, UnknownTopic, ForeignTopic>;

class Topics
{
public:
    explicit Topics(QString base) : m_base(std::move(base)) {}

    const QString &base() const { return m_base; }
    // What the bridge subscribes to: the command topics, each by its name. Nothing else under
    // the base is ever sent to it, however large.
    QStringList commandTopics() const;
    QString commandTopic(int relay) const; // relay 0: all/set
    QString stateTopic(int relay) const;
    // Where a Modbus board's relay state came from: "read" from the board, or "told" by a line.
    QString sourceTopic(int relay) const;
    QString availabilityTopic() const { return m_base + QLatin1String("/availability"); }
    // Whether the board can be switched: its device is there and open.
    QString boardAvailabilityTopic() const { return m_base + QLatin1String("/board/availability"); }
    QString errorTopic() const { return m_base + QLatin1String("/error"); }

    TopicKind classify(const QString &topic) const;

private:
    QString m_base;
};

// ON/OFF, 1/0, true/false in any case, nothing around them: the requested state; anything else
// (an overlong payload included) is no command.
std::optional<bool> commandPayload(const QByteArray &payload);

// A command: the state asked for, and for how long when it is a timed one ("on for 2.5 s, then
// off"; "off for 5 s, then on again").
struct Command
{
    bool on = false;
    std::optional<int> forMs; // kShortestTimedMs to kLongestTimedMs

    friend bool operator==(const Command &, const Command &) = default;
};

// Whether a payload is meant as a timed command: JSON, beginning with "{".
bool isTimedPayload(const QByteArray &payload);
// A timed command's payload, a JSON object of these keys and no others:
//   "state"  "ON" or "OFF" (or "1"/"0", "true"/"false", in any case), as a plain command says it
//   "for"    (may be left out: a plain command) how long: seconds as a number (0.05 to 86400,
//            at most three decimals), or a duration as tervalo-switch takes it ("500ms", "2s",
//            "1.5s", "10m", "1h")
// {"state":"ON","for":2.5} switches the relay on, and 2.5 s later off. Anything else is refused
// with the reason, in words for the one who sent it.
std::variant<Command, QString> timedCommand(const QByteArray &payload);

// "ON" or "OFF", the state payloads.
QByteArray statePayload(bool on);

// A payload as it may appear in a log line: printable, at most `limit` characters.
QString shownPayload(const QByteArray &payload, int limit = 40);

// Home Assistant discovery of one relay's switch.
struct Discovery
{
    QString prefix;  // homeassistant
    QString boardId; // identifies the board: made from the base topic
    QString boardName;
    QString version; // the bridge's version
    // Where Home Assistant says it has (re)started: "online" (its birth message).
    QString birth = QStringLiteral("homeassistant/status");
    // The relays' names, relay 1 first (empty: none): the switches' names in Home Assistant.
    std::array<QString, kRelays> names{};

    // <prefix>/switch/<object id>/config
    QString configTopic(int relay) const;
    QString birthTopic() const { return birth; }
    QString objectId(int relay) const;
    // The retained JSON configuration of relay 1 to 8: a named relay has its name and a
    // default_entity_id, one without "Relay N" and none (Home Assistant names it as before).
    QByteArray config(const Topics &topics, int relay) const;
    // "switch.tervalo_benchpc_port5_pump" for a named relay on the board of `base`: the base
    // topic made an entity id's text (lower case letters, digits and single "_"), then the
    // name's; a name that gives no such text, or the text of another relay's name on the board,
    // gives "relayN" or has "_relayN" added. Empty for a relay without a name.
    QString defaultEntityId(const QString &base, int relay) const;
};

// `text` as an entity id's part: letters without their accents and digits, in lower case, every
// run of anything else one "_", none at either end; at most `most` characters (a longer text
// is cut and ends in "_" and 8 hex digits of a hash of the whole).
QString entitySlug(const QString &text, qsizetype most = 64);

// A board id from a base topic, made of letters, digits, _ and - only (what Home Assistant takes
// in a discovery topic), and different for every base: letters and digits kept, / made _
// ("tervalo/lab/port5" gives "tervalo_lab_port5"), - made --, every other byte - and its two hex
// digits.
QString boardIdFor(const QString &base);

} // namespace tervalo::mqtt
