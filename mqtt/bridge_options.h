// SPDX-License-Identifier: MIT
#pragma once
// What tervalo-mqtt is asked to do: its command line and its configuration file, which take the
// same names ("--broker HOST" on the command line is "broker = HOST" in the file). Reading
// touches nothing outside but the configuration file itself: a wrong option is refused before
// any store, port or broker is looked at.

#include "board_kind.h"
#include "relay_rules.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

namespace tervalo::mqtt {

// What the bridge does with the relays at start: all off (and the window's shut-down at the
// stop), nothing (nor at the stop), or what it last published (nothing at the stop).
enum class AtStart
{
    Off,
    Keep,
    Restore,
};

struct Options
{
    QString brokerHost = QStringLiteral("localhost");
    int brokerPort = 1883;
    bool brokerPortGiven = false; // 8883 is not assumed for TLS: the port is the one given
    QString clientId;             // empty: made from the host name and the port
    QString username;
    QString passwordFile;
    QString tlsCa;
    QString tlsCert;
    QString tlsKey;
    std::optional<int> port;           // --port; else the stored port, else detection's
    std::optional<QString> settings;   // --settings; else the stored settings
    std::optional<board::Board> board; // --board; else the stored kind, else ff
    std::optional<int> answerTimeMs;   // --answer-time; else the stored one, else 500 ms
    int pollSeconds = 0;               // --poll: a Modbus board read this often (0: never)
    QString topic;                     // empty: tervalo/<machine>/port<N>
    QString hostName;                  // empty: the machine's host name
    QString discoveryPrefix = QStringLiteral("homeassistant");
    QString birthTopic = QStringLiteral("homeassistant/status"); // Home Assistant's birth message
    bool discovery = true;
    bool removeDiscovery = false;   // remove this bridge's discovery configs, then end
    AtStart atStart = AtStart::Off; // --at-start; --keep-relays is "keep"
    QString stateFolder;            // --state-folder; else $STATE_DIRECTORY, else the user's
    // The relay rules (names, longest on-times, interlock groups, pulses): the file's "rules"
    // lines one after the other, or the command line's --rules in their place; none given, the
    // ones the window stored for the port.
    std::optional<keeper::RelayRules> rules;
    bool rulesFromCommandLine = false; // the rules are the command line's
    bool acceptDevice = false;         // the first opening takes whatever device the port names
    QString sharedFolder;              // empty: the endpoint is served in the user's runtime folder
    bool quiet = false;
    bool help = false;
    bool version = false;
    QString configFile;
};

// "off", "keep", "restore".
QString atStartName(AtStart atStart);

// The longest --poll interval.
inline constexpr int kLongestPollSeconds = 86400;

struct UsageError
{
    QString message;
};

// One "name = value" line of a configuration file.
struct ConfigEntry
{
    QString name;
    QString value;
    int line = 0;
};

// The entries of a configuration file's text: blank lines and lines starting with '#' are
// skipped, blanks around the name and the value are dropped. A line without '=' is refused.
std::variant<std::vector<ConfigEntry>, UsageError> parseConfigText(const QString &text);

// `args` without the program name. A --config file is read first and the command line's
// options then override its values.
std::variant<Options, UsageError> parseOptions(const QStringList &args);

// Why `topic` cannot be a base topic or a discovery prefix (empty when it can): it must be
// non-empty UTF-8 without a wildcard (+, #), without a leading $ (the broker's own topics), an
// empty level at either end, or a character a broker refuses (NUL, control characters,
// non-characters), and at most 1024 bytes.
QString topicBaseFault(const QString &topic);

// A host name as it goes into a topic and an id, compared without case, different for different
// names: lower case letters, digits and - kept, . made _ ("Lab-PC.local" gives "lab-pc_local"),
// any other byte of its UTF-8 % and two hex digits ("a+" gives "a%2b", "a_b" "a%5fb"). Longer than
// 63 characters: the first 54, ~ and 8 hex digits of the whole name's SHA-256. "unnamed" for an
// empty name.
QString machineLabel(const QString &hostName);

// The base topic in force: the one given, else tervalo/<machine>/port<N>, the machine being
// --host-name's when given, else `systemHostName`, reduced by machineLabel.
QString baseTopic(const Options &options, int port, const QString &systemHostName);
// The machine's name as it goes into the default base topic and client id.
QString machineName(const Options &options, const QString &systemHostName);

} // namespace tervalo::mqtt
