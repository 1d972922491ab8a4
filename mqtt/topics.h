// SPDX-License-Identifier: MIT
#pragma once
// The bridge's topics under its base and what their payloads mean: commands in, states,
// availability, errors and Home Assistant discovery out. Plain text in, plain text out: nothing
// here touches a broker or a port.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace tervalo::mqtt {

inline constexpr int kRelays = 8;
// A command payload is at most "false"; a longer one is refused unread.
inline constexpr qsizetype kMaxCommandPayload = 16;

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

    // <prefix>/switch/<object id>/config
    QString configTopic(int relay) const;
    QString birthTopic() const { return birth; }
    QString objectId(int relay) const;
    // The retained JSON configuration of relay 1 to 8.
    QByteArray config(const Topics &topics, int relay) const;
};

// A board id from a base topic, made of letters, digits, _ and - only (what Home Assistant takes
// in a discovery topic), and different for every base: letters and digits kept, / made _
// ("tervalo/lab/port5" gives "tervalo_lab_port5"), - made --, every other byte - and its two hex
// digits.
QString boardIdFor(const QString &base);

} // namespace tervalo::mqtt
