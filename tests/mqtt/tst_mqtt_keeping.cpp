// SPDX-License-Identifier: MIT
// What tervalo-mqtt needs to keep time and names, without a broker: the timed commands' JSON
// (what is taken, what is refused and why), the relay rules and --at-start among its options,
// the names and default_entity_id of Home Assistant's discovery, and the file of the states to
// restore (what is believed, what is written).

#include "bridge_options.h"
#include "options_rig.h"
#include "restore_file.h"
#include "topics.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tervalo;
using namespace tervalo::mqtt;

namespace {

// Table-driven checks that call the bridge's parsers, formatters and file functions directly, in
// the test's own process. A slot ending in _data fills a table, and Qt Test runs the slot of the
// same name once for each row; the two slots without a table run once. Parsers return a variant of
// a value or a refusal, so a test asserts which one it holds before it takes it out with std::get.
// The slots share no data: whatever needs a folder, a file or a discovery object makes its own, so
// a row can be run alone.
endpoint::RelayStates states(const char *words)
{
    // Starts with no relay known. A word other than "on" or "off" keeps it so, and so does a
    // missing word: "on off" sets relays 1 and 2 and leaves the other six without a value.
    endpoint::RelayStates result{};
    const QList<QByteArray> list = QByteArray(words).split(' ');
    // Word 0 is relay 1. The bound of 8 keeps a ninth word from being written past the last relay.
    for (qsizetype i = 0; i < list.size() && i < 8; ++i) {
        if (list[i] == "on")
            result[std::size_t(i)] = true;
        else if (list[i] == "off")
            result[std::size_t(i)] = false;
    }
    return result;
}

} // namespace

// Qt Test finds tests through the meta-object, so a new one must be declared here as a private
// slot. A table is found only by its name, the test's own plus "_data".
class TestMqttKeeping : public QObject
{
    Q_OBJECT

private slots:
    void timedCommands_data();
    void timedCommands();
    void refusedTimedCommands_data();
    void refusedTimedCommands();
    void atStartAndRules_data();
    void atStartAndRules();
    void refusedOptions_data();
    void refusedOptions();
    void entityIds_data();
    void entityIds();
    void discoveryNames();
    void restoreText_data();
    void restoreText();
    void restoreFileBelieved_data();
    void restoreFileBelieved();
    void restoreFileWritten();
};

void TestMqttKeeping::timedCommands_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("forMs"); // -1: none

    // A bare number counts seconds and the result milliseconds: 2.5 becomes 2500.
    QTest::newRow("on for 2.5 s") << QByteArray(R"({"state":"ON","for":2.5})") << true << 2500;
    QTest::newRow("off for 5 s") << QByteArray(R"({"state":"OFF","for":5})") << false << 5000;
    // This payload begins with a blank, so isTimedPayload must say no to it while timedCommand
    // still parses it. 0.05 s is also the shortest time taken, 50 ms.
    QTest::newRow("blanks") << QByteArray(R"( { "for" : 0.05 , "state" : "on" } )") << true << 50;
    // "1" is a word for ON here. The longest time, 86400 s, is 86400000 ms, which still fits an
    // int.
    QTest::newRow("the longest") << QByteArray(R"({"state":"1","for":86400})") << true << 86400000;
    QTest::newRow("three decimals")
        << QByteArray(R"({"state":"true","for":1.234})") << true << 1234;
    // As a string, "for" is a duration with a unit; as a number it is seconds. Both end up as
    // milliseconds.
    QTest::newRow("a duration") << QByteArray(R"({"state":"ON","for":"500ms"})") << true << 500;
    QTest::newRow("minutes") << QByteArray(R"({"state":"off","for":"10m"})") << false << 600000;
    QTest::newRow("a day") << QByteArray(R"({"state":"OFF","for":"24h"})") << false << 86400000;
    // Without "for" the command carries no time at all, which is different from a time of zero:
    // zero is refused.
    QTest::newRow("no time: a plain command") << QByteArray(R"({"state":"OFF"})") << false << -1;
    QTest::newRow("1e1 seconds") << QByteArray(R"({"state":"ON","for":1e1})") << true << 10000;
}

void TestMqttKeeping::timedCommands()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, on);
    QFETCH(int, forMs);
    // " {" is not taken for JSON: only a payload that begins with "{" is.
    QCOMPARE(isTimedPayload(payload), payload.startsWith('{'));
    const auto parsed = timedCommand(payload);
    // The message is guarded because std::get<QString> throws when the variant holds a Command,
    // and the message may be evaluated even when the check passes.
    QVERIFY2(std::holds_alternative<Command>(parsed),
             std::holds_alternative<QString>(parsed) ? qPrintable(std::get<QString>(parsed)) : "");
    const Command command = std::get<Command>(parsed);
    QCOMPARE(command.on, on);
    // -1 can stand for "no time" because no accepted time is below 50 ms.
    QCOMPARE(command.forMs.value_or(-1), forMs);
}

void TestMqttKeeping::refusedTimedCommands_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("why"); // a part of the reason

    // One millisecond below the shortest time; 0.05 itself is taken.
    QTest::newRow("too short") << QByteArray(R"({"state":"ON","for":0.049})")
                               << "\"for\" is 0.05 to 86400 seconds";
    QTest::newRow("zero") << QByteArray(R"({"state":"ON","for":0})")
                          << "\"for\" is 0.05 to 86400 seconds";
    QTest::newRow("negative") << QByteArray(R"({"state":"ON","for":-1})")
                              << "\"for\" is 0.05 to 86400 seconds";
    // One millisecond above the longest time, so the upper bound is checked as closely as the
    // lower one.
    QTest::newRow("past a day") << QByteArray(R"({"state":"ON","for":86400.001})")
                                << "\"for\" is 0.05 to 86400 seconds";
    // A valid double, but far beyond an int once counted in milliseconds: it has to be refused by
    // its range and not converted first.
    QTest::newRow("huge") << QByteArray(R"({"state":"ON","for":1e308})")
                          << "\"for\" is 0.05 to 86400 seconds";
    // No double holds this number. The row asks only for a refusal with some reason, whichever
    // check gives it.
    QTest::newRow("beyond a double") << QByteArray(R"({"state":"ON","for":1e999})") << "";
    // 1.2345 s would be 1234.5 ms. It is refused rather than rounded, so the sender learns that
    // the time cannot be kept as asked.
    QTest::newRow("four decimals")
        << QByteArray(R"({"state":"ON","for":1.2345})") << "at most three decimals";
    QTest::newRow("a duration too long")
        << QByteArray(R"({"state":"ON","for":"25h"})") << "outside 50ms to 24h";
    // The number 2 is two seconds, but the string "2" lacks the unit that a duration needs.
    QTest::newRow("a duration without unit")
        << QByteArray(R"({"state":"ON","for":"2"})") << "is not a duration";
    // A value that is neither a number nor a string gets the same reason as a number out of range;
    // this row and the next two cover true, null and a list.
    QTest::newRow("for true") << QByteArray(R"({"state":"ON","for":true})")
                              << "\"for\" is 0.05 to 86400 seconds";
    QTest::newRow("for null") << QByteArray(R"({"state":"ON","for":null})")
                              << "\"for\" is 0.05 to 86400 seconds";
    QTest::newRow("for a list") << QByteArray(R"({"state":"ON","for":[1]})")
                                << "\"for\" is 0.05 to 86400 seconds";
    QTest::newRow("no state") << QByteArray(R"({"for":2})") << "\"state\" is \"ON\" or \"OFF\"";
    QTest::newRow("state a word") << QByteArray(R"({"state":"maybe","for":2})")
                                  << "\"state\" is \"ON\" or \"OFF\"";
    // JSON's true is refused, though the string "true" is taken as ON: the state has to be a
    // string.
    QTest::newRow("state true") << QByteArray(R"({"state":true,"for":2})")
                                << "\"state\" is \"ON\" or \"OFF\"";
    // The state's text is not trimmed. Blanks are free around JSON's tokens, not inside the
    // string.
    QTest::newRow("state with a blank")
        << QByteArray(R"({"state":"ON ","for":2})") << "\"state\" is \"ON\" or \"OFF\"";
    // An unknown key refuses the whole command instead of being skipped, so a sender who believes
    // it means something is told so by name.
    QTest::newRow("another key") << QByteArray(R"({"state":"ON","for":2,"relay":4})")
                                 << "\"relay\" is no key of a command";
    QTest::newRow("not an object") << QByteArray(R"({)") << "not JSON";
    QTest::newRow("cut") << QByteArray(R"({"state":"ON","for":2)") << "not JSON";
    QTest::newRow("trailing junk") << QByteArray(R"({"state":"ON"} x)") << "not JSON";
    // The length is given because the text holds a NUL, at which a plain C string would end. All
    // 15 bytes, the closing brace included, reach the parser.
    QTest::newRow("NUL inside") << QByteArray("{\"state\":\"O\0N\"}", 15) << "";
    // 22 bytes of good JSON and 120 blanks make 142, over the limit of 128. Trailing blanks are
    // valid JSON, so the length alone refuses this one.
    QTest::newRow("too long") << QByteArray(R"({"state":"ON","for":2})") + QByteArray(120, ' ')
                              << "at most 128 bytes";
    // 60 bytes are within the length limit, so it is the parser that meets the nesting and has to
    // turn it down.
    QTest::newRow("deep") << QByteArray(60, '[') << "not JSON";
}

void TestMqttKeeping::refusedTimedCommands()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, why);
    const auto parsed = timedCommand(payload);
    QVERIFY(std::holds_alternative<QString>(parsed));
    const QString reason = std::get<QString>(parsed);
    QVERIFY(!reason.isEmpty());
    // A row with an empty "why" passes here whatever the reason says, since every string contains
    // the empty one; the checks around this line still hold for it.
    QVERIFY2(reason.contains(why), qPrintable(reason));
    // Said to whoever sent it: bounded, whatever came.
    QVERIFY(reason.size() < 200);
}

void TestMqttKeeping::atStartAndRules_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // a --config file's text when set
    QTest::addColumn<QString>("atStart");
    // "-" is kept apart from the empty string on purpose: the first means that no rules were
    // given, the second that an empty set was given.
    QTest::addColumn<QString>("rules"); // formatRules; "-" none given

    const QByteArray none;
    QTest::newRow("defaults") << QStringList{} << none << "off"
                              << "-";
    QTest::newRow("keep") << QStringList{"--at-start", "keep"} << none << "keep"
                          << "-";
    QTest::newRow("keep-relays is keep") << QStringList{"--keep-relays"} << none << "keep"
                                         << "-";
    QTest::newRow("restore, any case") << QStringList{"--at-start=Restore"} << none << "restore"
                                       << "-";
    QTest::newRow("the file's") << QStringList{} << QByteArray("at-start = restore\n") << "restore"
                                << "-";
    // --at-start and keep-relays are two ways to set one value, so the option on the command line
    // beats the file's line although their names differ.
    QTest::newRow("the command line wins")
        << QStringList{"--at-start", "off"} << QByteArray("keep-relays = true\n") << "off"
        << "-";
    // Between the two spellings on one command line the later one counts: --keep-relays alone
    // would give "keep".
    QTest::newRow("the last on the command line")
        << QStringList{"--keep-relays", "--at-start", "restore"} << none << "restore"
        << "-";
    QTest::newRow("rules") << QStringList{"--rules", "3 name=door pulse=500ms"} << none << "off"
                           << "3 name=door pulse=500ms";
    // Lines for the same relay are merged into one clause: the third line adds pulse=2s to what
    // the first said of relay 1. The groups' clauses follow the relays'.
    QTest::newRow("the file's rules lines add up")
        << QStringList{}
        << QByteArray("rules = 1 name=pump longest=10m\nrules = group 5,6 dead=500ms\n"
                      "rules = 1 pulse=2s\n")
        << "off"
        << "1 name=pump longest=10m pulse=2s; group 5,6 dead=500ms";
    // Repeated --rules options add up among themselves, but together they replace the file's rules
    // whole: nothing of relay 1's pump is left.
    QTest::newRow("--rules replaces the file's")
        << QStringList{"--rules", "2 name=fan", "--rules", "group 3,4"}
        << QByteArray("rules = 1 name=pump longest=10m\n") << "off"
        << "2 name=fan; group 3,4";
    // An empty --rules= still counts as given. It clears the file's rules, which leaves a set
    // without clauses and not a missing one.
    QTest::newRow("empty rules: none")
        << QStringList{"--rules="} << QByteArray("rules = 1 name=pump\n") << "off"
        << "";
}

void TestMqttKeeping::atStartAndRules()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, atStart);
    QFETCH(QString, rules);
    QTemporaryDir dir;
    // The folder has to outlive parseOptions, which reads the file in it; giveConfig therefore
    // gets it from here and runs first.
    QVERIFY(giveConfig(args, config, dir));
    const auto parsed = parseOptions(args);
    QVERIFY2(std::holds_alternative<Options>(parsed), refusal(parsed).constData());
    const Options &options = std::get<Options>(parsed);
    QCOMPARE(atStartName(options.atStart), atStart);
    // The rules are optional, so they are looked into only when present; "-" marks their absence
    // as in the table.
    QCOMPARE(options.rules ? keeper::formatRules(*options.rules) : QStringLiteral("-"), rules);
}

void TestMqttKeeping::refusedOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("message"); // @CONF@: the file's path

    const QByteArray none;
    QTest::newRow("at-start what") << QStringList{"--at-start", "on"} << none
                                   << "--at-start takes off, keep or restore, not 'on'";
    QTest::newRow("relative state folder")
        << QStringList{"--state-folder", "state"} << none
        << "--state-folder takes an absolute folder, not 'state'";
    QTest::newRow("a reserved name")
        << QStringList{"--rules", "3 name=all"} << none
        << "--rules: rule 1 ('3 name=all'): 'all' is a word of the command line, not a name";
    // Names are compared without regard to case, so PUMP clashes with pump. The message quotes the
    // name as it was typed.
    QTest::newRow("a name twice")
        << QStringList{"--rules", "1 name=pump; 2 name=PUMP"} << none
        << "--rules: rule 2 ('2 name=PUMP'): the name 'PUMP' is relay 1's already";
    // A name must be unique over all lines, not just within one. The rule is counted within its
    // own line, hence "rule 1" for the second rule of the file; the line number tells them apart.
    QTest::newRow("a name twice across the file's lines")
        << QStringList{} << QByteArray("rules = 1 name=pump\nrules = 2 name=pump\n")
        << "@CONF@ line 2: rules: rule 1 ('2 name=pump'): the name 'pump' is relay 1's already";
    QTest::newRow("a relay in two groups")
        << QStringList{} << QByteArray("rules = group 1,2\nrules = group 2,3\n")
        << "@CONF@ line 2: rules: rule 1 ('group 2,3'): relay 2 is in another group already";
    QTest::newRow("relay 9") << QStringList{"--rules", "9 name=x"} << none
                             << "--rules: rule 1 ('9 name=x'): a clause begins with a relay, 1 "
                                "to 8, or \"group\"";
    // Each layer puts its own part in front: the option, the rule with its text, the key, then
    // what is wrong with the duration.
    QTest::newRow("a longest on-time past a day")
        << QStringList{"--rules", "1 longest=25h"} << none
        << "--rules: rule 1 ('1 longest=25h'): longest: '25h' is outside 50ms to 24h: a duration "
           "is 50ms to 24h";
}

void TestMqttKeeping::refusedOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("c.conf"));
    QVERIFY(giveConfig(args, config, dir));
    const auto parsed = parseOptions(args);
    QVERIFY(std::holds_alternative<UsageError>(parsed));
    // The whole message is compared, so a change of wording in the parser needs the same change in
    // the table. The path is put in here because the temporary folder's name differs from run to
    // run.
    QCOMPARE(std::get<UsageError>(parsed).message,
             QString(message).replace(QStringLiteral("@CONF@"), path));
}

void TestMqttKeeping::entityIds_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("names"); // relays 1, 2, ...
    QTest::addColumn<int>("relay");
    QTest::addColumn<QString>("entity"); // empty: none

    const QString base = QStringLiteral("tervalo/benchpc/port5");
    QTest::newRow("a name") << base << QStringList{"pump"} << 1
                            << "switch.tervalo_benchpc_port5_pump";
    // The list names relay 1 only. Relay 2 has no name and so gets no entity id.
    QTest::newRow("no name: none") << base << QStringList{"pump"} << 2 << "";
    // The dot and the dash both become underscores and capitals become small. The empty first
    // entry leaves relay 1 unnamed.
    QTest::newRow("case and signs") << base << QStringList{"", "Garden.Pump-2"} << 2
                                    << "switch.tervalo_benchpc_port5_garden_pump_2";
    QTest::newRow("accents go") << base << QStringList{"", "", "Pompă_Mică"} << 3
                                << "switch.tervalo_benchpc_port5_pompa_mica";
    // Nothing of this name can be written in an entity id's letters, so the relay's number stands
    // in for it.
    QTest::newRow("another script: the relay's number")
        << base << QStringList{"", "", "", "насос"} << 4 << "switch.tervalo_benchpc_port5_relay4";
    // Both names come out as pump_1, so the relay's number is appended. The next row shows that
    // both relays get it, not just the later one.
    QTest::newRow("two names, one text") << base << QStringList{"pump.1", "pump_1"} << 2
                                         << "switch.tervalo_benchpc_port5_pump_1_relay2";
    QTest::newRow("the other of them") << base << QStringList{"pump.1", "pump_1"} << 1
                                       << "switch.tervalo_benchpc_port5_pump_1_relay1";
    QTest::newRow("a machine with a dash")
        << QStringLiteral("tervalo/lab-pc_local/port3") << QStringList{"door"} << 1
        << "switch.tervalo_lab_pc_local_port3_door";
    // Only the percent sign is replaced; the hex digits after it stay as they are.
    QTest::newRow("a label with hex") << QStringLiteral("tervalo/a%2b/port5") << QStringList{"door"}
                                      << 1 << "switch.tervalo_a_2b_port5_door";
    QTest::newRow("a topic of one's own")
        << QStringLiteral("House/Cellar") << QStringList{"Door"} << 1 << "switch.house_cellar_door";
}

void TestMqttKeeping::entityIds()
{
    QFETCH(QString, base);
    QFETCH(QStringList, names);
    QFETCH(int, relay);
    QFETCH(QString, entity);
    Discovery discovery;
    discovery.prefix = QStringLiteral("homeassistant");
    discovery.boardId = boardIdFor(base);
    // names[0] belongs to relay 1. Relays past the end of the list keep an empty name.
    for (qsizetype i = 0; i < names.size(); ++i)
        discovery.names[std::size_t(i)] = names[i];
    const QString id = discovery.defaultEntityId(base, relay);
    QCOMPARE(id, entity);
    // An empty id means that none is offered, and the pattern below would not match it.
    if (!id.isEmpty()) {
        // What Home Assistant takes for an entity id: its domain, a dot, and lower case letters,
        // digits and single underscores, none at either end.
        static const QRegularExpression valid(
            QStringLiteral("^switch\\.(?!_)(?!.*__)[a-z0-9_]+(?<!_)$"));
        QVERIFY2(valid.match(id).hasMatch(), qPrintable(id));
    }
}

// The configs Home Assistant gets: the name, the id it takes for a new entity, the same
// unique_id whatever the name (a renamed relay is the same entity), never "object_id"; and on
// one board every id its own, also for a long base topic.
void TestMqttKeeping::discoveryNames()
{
    const Topics topics(QStringLiteral("tervalo/benchpc/port5"));
    Discovery discovery;
    discovery.prefix = QStringLiteral("homeassistant");
    discovery.boardId = boardIdFor(topics.base());
    // Captures discovery by reference, so each call sees the name set last. The topics stay the
    // same, which leaves the name as the only thing that changes between two configs.
    const auto config = [&](int relay) {
        return QJsonDocument::fromJson(discovery.config(topics, relay)).object();
    };
    const QJsonObject unnamed = config(3);
    QCOMPARE(unnamed.value("name").toString(), QStringLiteral("Relay 3"));
    QVERIFY(!unnamed.contains("default_entity_id"));
    QVERIFY(!unnamed.contains("object_id"));

    discovery.names[2] = QStringLiteral("Door");
    const QJsonObject named = config(3);
    QCOMPARE(named.value("name").toString(), QStringLiteral("Door"));
    QCOMPARE(named.value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_benchpc_port5_door"));
    QCOMPARE(named.value("unique_id").toString(), unnamed.value("unique_id").toString());
    QVERIFY(!named.contains("object_id"));
    // Everything else as it was.
    QJsonObject rest = named;
    // The name and the entity id are the two keys a name may change. Taken out, the rest has to be
    // equal, so a key that begins to depend on the name is caught here.
    rest.remove("name");
    rest.remove("default_entity_id");
    QJsonObject before = unnamed;
    before.remove("name");
    QCOMPARE(rest, before);

    discovery.names[2] = QStringLiteral("Gate");
    QCOMPARE(config(3).value("unique_id").toString(), unnamed.value("unique_id").toString());
    QCOMPARE(config(3).value("default_entity_id").toString(),
             QStringLiteral("switch.tervalo_benchpc_port5_gate"));

    // Names alike in every way an entity id can tell.
    Discovery alike = discovery;
    // 306 characters, more than the 255 an id may have below: the ids have to be shortened and
    // must still differ.
    const QString longBase = QString(300, QLatin1Char('b')) + QStringLiteral("/port5");
    alike.boardId = boardIdFor(longBase);
    // "a.b", "a-b" and "A_B" all reduce to a_b, and two names have no letter that an id can hold.
    // There is one name for each of the eight relays.
    const QStringList names{"a.b", "a-b", "A_B", "ab", "a.b.c", "насос", "вода", "ab2"};
    QSet<QString> ids;
    for (int relay = 1; relay <= 8; ++relay)
        alike.names[std::size_t(relay - 1)] = names[relay - 1];
    for (int relay = 1; relay <= 8; ++relay) {
        const QString id = alike.defaultEntityId(longBase, relay);
        QVERIFY2(id.size() <= 255, qPrintable(id));
        ids.insert(id);
    }
    // A set keeps equal ids once, so eight entries from eight relays mean that no two are alike.
    QCOMPARE(ids.size(), 8);
}

void TestMqttKeeping::restoreText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("states"); // empty: refused

    // The state line comes first and has one word for each relay. The line with the time may
    // follow and does not change the states.
    QTest::newRow("as written") << QByteArray("state on off off unknown off off on off\nwritten "
                                              "2026-12-18T14:30:10.123Z\n")
                                << "on off off unknown off off on off";
    // "absent" is taken, but it reads as unknown: neither gives a state to restore.
    QTest::newRow("absent relays") << QByteArray("state on off absent absent absent absent absent "
                                                 "absent\n")
                                   << "on off unknown unknown unknown unknown unknown unknown";
    QTest::newRow("empty") << QByteArray() << "";
    // All eight words are there, yet without the line end the text may have been cut, so it is
    // refused.
    QTest::newRow("no line end") << QByteArray("state on off off off off off off off") << "";
    QTest::newRow("seven relays") << QByteArray("state on off off off off off off\n") << "";
    QTest::newRow("a word") << QByteArray("state on off off off off off off maybe\n") << "";
    QTest::newRow("another line first")
        << QByteArray("written x\nstate on on on on on on on on\n") << "";
    // The length is given because the bytes include a NUL, at which a plain C string would end.
    QTest::newRow("garbage") << QByteArray("\xff\xfe\x00\x01\n", 5) << "";
    // The first line alone would be good. The text is refused as a whole instead of being read as
    // far as it makes sense.
    QTest::newRow("too long") << QByteArray("state on off off off off off off off\n") +
                                     QByteArray(2000, '#')
                              << "";
}

void TestMqttKeeping::restoreText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, states);
    const auto parsed = parseRestoreText(text);
    if (states.isEmpty()) {
        QVERIFY(std::holds_alternative<QString>(parsed));
        QVERIFY(!std::get<QString>(parsed).isEmpty());
        // A refused text has no states, and std::get below would throw on it.
        return;
    }
    QVERIFY2(std::holds_alternative<endpoint::RelayStates>(parsed),
             std::holds_alternative<QString>(parsed) ? qPrintable(std::get<QString>(parsed)) : "");
    QStringList words;
    // Each state has three values: no value is unknown, otherwise on or off. The test on the
    // optional itself has to come before it is dereferenced.
    for (const auto &state : std::get<endpoint::RelayStates>(parsed))
        words << (!state   ? QStringLiteral("unknown")
                  : *state ? QStringLiteral("on")
                           : QStringLiteral("off"));
    QCOMPARE(words.join(QLatin1Char(' ')), states);
    // What is written is read back as it was.
    const auto again = parseRestoreText(formatRestoreText(std::get<endpoint::RelayStates>(parsed)));
    // Compared as states and not as text, because the text need not be the same: "absent" is read
    // as unknown, and the time line is not part of the states.
    QCOMPARE(std::get<endpoint::RelayStates>(again), std::get<endpoint::RelayStates>(parsed));
}

void TestMqttKeeping::restoreFileBelieved_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("believed");
    QTest::addColumn<QString>("problem"); // a part of it; empty: none

    // A missing file is no problem to report: nothing is restored and nothing is said.
    QTest::newRow("none") << "none" << false << "";
    QTest::newRow("the bridge's own") << "file" << true << "";
    QTest::newRow("a link to a good file") << "link" << false << "is a link";
    QTest::newRow("a folder") << "folder" << false << "is not a regular file";
    // Opening a FIFO to read normally blocks until someone writes. Nobody does here, so a reader
    // that waited would hang the test.
    QTest::newRow("a FIFO, never waited for") << "fifo" << false << "is not a regular file";
    QTest::newRow("another user's") << "other" << false << "belongs to user 4242";
    QTest::newRow("corrupt") << "corrupt" << false << "cannot be used";
    QTest::newRow("huge") << "huge" << false << "longer than 1024 bytes";
}

void TestMqttKeeping::restoreFileBelieved()
{
    QFETCH(QString, kind);
    QFETCH(bool, believed);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = restoreFilePath(dir.path(), 5);
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("port5.state"));
    // Good text is used for the link, the other user's file and the start of the huge one too, so
    // that those are refused for what they are and not for what they say.
    const QByteArray good = formatRestoreText(states("on off on off off off off on"));
    const auto write = [](const QString &file, const QByteArray &text) {
        QFile out(file);
        return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
    };
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("file")) {
        QVERIFY(write(path, good));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(write(dir.filePath("elsewhere"), good));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), path));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QLatin1String("other")) {
        QVERIFY(write(path, good));
        // -1 leaves the group as it is. Giving a file away normally needs root, so the row is
        // skipped without it.
        if (::chown(name.constData(), 4242, uid_t(-1)) != 0)
            QSKIP("files cannot be given to another user here (not root)");
    } else if (kind == QLatin1String("corrupt")) {
        QVERIFY(write(path, "state on on\x01 off\n"));
    } else if (kind == QLatin1String("huge")) {
        // A good text followed by 1048576 more bytes: its size has to be noticed although its
        // first line reads well.
        QVERIFY(write(path, good + QByteArray(1 << 20, 'x')));
    }
    const RestoreRead read = readRestoreFile(path);
    QCOMPARE(read.states.has_value(), believed);
    if (believed)
        QCOMPARE(*read.states, states("on off on off off off off on"));
    if (problem.isEmpty())
        QVERIFY2(read.problem.isEmpty(), qPrintable(read.problem));
    else
        QVERIFY2(read.problem.contains(problem) && read.problem.contains(path),
                 qPrintable(read.problem));
}

// Written whole into a folder made for this user alone, replacing (not following) a link left
// at its name, and nothing else left behind.
void TestMqttKeeping::restoreFileWritten()
{
    // Neither "state" nor "tervalo" exists yet, so the write has to make both levels of the
    // folder.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("state/tervalo"));
    const QString path = restoreFilePath(folder, 7);
    QString fault;
    QVERIFY2(writeRestoreFile(path, states("off on off off off off off off"), &fault),
             qPrintable(fault));
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask drops the file type and leaves the permission bits.
    QCOMPARE(int(info.st_mode & 0777), 0700);
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QCOMPARE(*readRestoreFile(path).states, states("off on off off off off off off"));

    const QString target = dir.filePath(QStringLiteral("target"));
    QFile::remove(path);
    // The link's target is never made. Had the write followed the link, the target would now
    // exist, which is what the check after the write looks for.
    QVERIFY(QFile::link(target, path));
    QVERIFY(writeRestoreFile(path, states("on on off off off off off off"), &fault));
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(*readRestoreFile(path).states, states("on on off off off off off off"));
    // Hidden entries are listed too, so that a temporary file with a leading dot would show up
    // beside the state file.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("port7.state")});

    // A folder that cannot be made: said, nothing written.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    // A regular file where a folder is needed makes the write fail for root as well, which a
    // folder without write permission would not.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!writeRestoreFile(restoreFilePath(blocker.fileName() + QStringLiteral("/sub"), 7),
                              states("on on off off off off off off"), &fault));
    QVERIFY(!fault.isEmpty());
}

// The guiless main needs no display. The .moc file included after it holds the meta-object code of
// a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMqttKeeping)
#include "tst_mqtt_keeping.moc"
