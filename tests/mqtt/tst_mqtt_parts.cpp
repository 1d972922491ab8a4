// SPDX-License-Identifier: MIT
// tervalo-mqtt's parts that need no broker: its options and configuration file, which topics
// are commands, which payloads are states, and the Home Assistant discovery config.

#include "bridge_options.h"
#include "options_rig.h"
#include "topics.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <set>

using namespace tervalo::mqtt;

namespace {

} // namespace

// Checks tervalo-mqtt's broker-free parts against tables of expected results. Most tests come in
// pairs: a data slot fills a table, and its partner is run once per row, fetches the columns and
// compares what the parsing or naming function returns. Options are mostly checked in process
// through parseOptions, but the exact wording and exit status of refusals are checked by starting
// the real binary. The later tests follow a name outwards, from host name to machine label to base
// topic to board id, and require that different names stay different. No test leaves state for
// another: files and folders live in a temporary directory owned by the running test function.
class TestMqttParts : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the rows for a slot by its name plus "_data", so both halves of a pair must be
    // renamed together. A slot without such a partner runs once.
    void options_data();
    void options();
    void configOverriddenByCommandLine();
    void usageTable_data();
    void usageTable();
    void board_data();
    void board();
    void answerTimeAndPoll_data();
    void answerTimeAndPoll();
    void sharedFolder_data();
    void sharedFolder();
    void configText_data();
    void configText();
    void classify_data();
    void classify();
    void payload_data();
    void payload();
    void discovery();
    void shown();
    void machineLabels_data();
    void machineLabels();
    void machineLabelsDiffer();
    void boardIds_data();
    void boardIds();
    void boardIdsNeverCollide();
    void topicBases_data();
    void topicBases();
};

// Rows give arguments and the broker address and base topic that must come out of them. A row
// without --port gets port 5 from options(), which stands in for a port found some other way.
void TestMqttParts::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("brokerPort");
    QTest::addColumn<QString>("base");

    // The machine is called "Lab-Box.local" in every row.
    QTest::newRow("defaults") << QStringList{"--port", "5"} << "localhost" << 1883
                              << "tervalo/lab-box_local/port5";
    // A host without a port keeps 1883, and the port given with --port shows up as the last level
    // of the base topic.
    QTest::newRow("host") << QStringList{"--port", "7", "--broker", "mqtt.lan"} << "mqtt.lan"
                          << 1883 << "tervalo/lab-box_local/port7";
    QTest::newRow("host:port") << QStringList{"--broker=10.0.0.2:8883"} << "10.0.0.2" << 8883
                               << "tervalo/lab-box_local/port5";
    // Brackets separate an IPv6 address from its port and are not part of the host: "[::1]:1884"
    // gives "::1" and 1884.
    QTest::newRow("[v6]:port") << QStringList{"--broker", "[::1]:1884"} << "::1" << 1884
                               << "tervalo/lab-box_local/port5";
    // Without brackets an address with several colons is a host as a whole. Splitting "fe80::1" at
    // its last colon would wrongly give port 1.
    QTest::newRow("bare v6") << QStringList{"--broker", "fe80::1"} << "fe80::1" << 1883
                             << "tervalo/lab-box_local/port5";
    // A topic that is given is used as it stands, with neither machine label nor port level added.
    QTest::newRow("topic") << QStringList{"--topic", "house/cellar"} << "localhost" << 1883
                           << "house/cellar";
    QTest::newRow("the earlier default")
        << QStringList{"--topic", "tervalo/port5"} << "localhost" << 1883 << "tervalo/port5";
    // --host-name replaces the machine's own name and goes through the same encoding: "Bench 2" is
    // lowered, and its space (0x20) becomes "%20", which with the 2 that follows reads
    // "bench%202".
    QTest::newRow("host name given") << QStringList{"--host-name", "Bench 2"} << "localhost" << 1883
                                     << "tervalo/bench%202/port5";
    // The label's % stays as it is: "%2b" is no place for the port number.
    QTest::newRow("host name with +")
        << QStringList{"--host-name", "a+"} << "localhost" << 1883 << "tervalo/a%2b/port5";
}

void TestMqttParts::options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, host);
    QFETCH(int, brokerPort);
    QFETCH(QString, base);
    const auto parsed = parseOptions(args);
    // std::get below would throw on the wrong alternative, so the kind of result is checked first,
    // with the refusal's words shown on failure.
    QVERIFY2(std::holds_alternative<Options>(parsed), refusal(parsed).constData());
    const Options &options = std::get<Options>(parsed);
    QCOMPARE(options.brokerHost, host);
    QCOMPARE(options.brokerPort, brokerPort);
    // The machine name is passed in rather than asked of the system, so the expected topics are
    // the same on every machine. The 5 is used only when the row gave no port.
    QCOMPARE(baseTopic(options, options.port.value_or(5), QStringLiteral("Lab-Box.local")), base);
}

// Merges a file that sets many names with a command line that repeats two of them, and checks both
// what is replaced and what survives from the file.
void TestMqttParts::configOverriddenByCommandLine()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("c.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The values differ from the defaults where it matters, so a name that was ignored would show.
    // The username is there because a password file without one is refused.
    file.write("broker = a:1\nport = 3\nkeep-relays = yes\nno-discovery = false\ntopic = f/t\n"
               "username = u\npassword-file = /p\n");
    // Closing writes out what QFile still holds in its buffer. Without it parseOptions could read
    // an empty or partial file.
    file.close();
    const auto parsed = parseOptions({"--config", file.fileName(), "--broker", "b", "--port", "4"});
    QVERIFY(std::holds_alternative<Options>(parsed));
    const Options &options = std::get<Options>(parsed);
    QCOMPARE(options.brokerHost, QStringLiteral("b"));
    QCOMPARE(options.brokerPort, 1); // the file's port stays: only the host was given again
    QCOMPARE(*options.port, 4);
    // "yes" counts as true for a switch in the file, beside the true and false that the refusal
    // message speaks of.
    QVERIFY(options.atStart == AtStart::Keep);
    // A switch set to false in the file has the same effect as leaving it out, so "no-discovery =
    // false" keeps discovery on.
    QVERIFY(options.discovery);
    QCOMPARE(options.topic, QStringLiteral("f/t"));
    QCOMPARE(options.passwordFile, QStringLiteral("/p"));
}

// Each refused command line (and configuration file) with the exact words and status it gets:
// what the option parsing says must not change when the parsing does. "@CONF@" stands for the
// configuration file's path.
void TestMqttParts::usageTable_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // written to @CONF@ when set
    QTest::addColumn<QString>("message");   // after "tervalo-mqtt: "; empty: none, status 0
    QTest::addColumn<int>("status");

    // The placeholder is filled with the text as the user typed it, so the same wording serves
    // each row with a bad port.
    const QString badPort = QStringLiteral("--port takes a port number from 1 to 255, not '%1'");
    const QString password = QStringLiteral("no password on the command line: put it in a file "
                                            "and give --password-file FILE");
    // An empty config means that no file is written, for rows that do not use @CONF@.
    const QByteArray none;
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << none << "unknown option '--bogus'" << 2;
    // Only the name is quoted, without "=1", and the unknown option is reported although the port
    // after it is bad too.
    QTest::newRow("unknown option with a value")
        << QStringList{"--bogus=1", "--port", "0"} << none << "unknown option '--bogus'" << 2;
    QTest::newRow("word") << QStringList{"on"} << none << "unexpected argument 'on'" << 2;
    // One dash does not introduce a long name, so "-port" is a stray word and its "5" is never
    // reached.
    QTest::newRow("single dash word")
        << QStringList{"-port", "5"} << none << "unexpected argument '-port'" << 2;
    QTest::newRow("unknown short option")
        << QStringList{"-x"} << none << "unexpected argument '-x'" << 2;
    // Both ways of giving a password get the same fixed message, which does not repeat the
    // password, so it does not end up in a log of the error output.
    QTest::newRow("password") << QStringList{"--password", "x"} << none << password << 2;
    QTest::newRow("password with =") << QStringList{"--password=x"} << none << password << 2;
    // --topic stands last, so there is nothing left to take as its value. The switch before it
    // shows that parsing got past a good option.
    QTest::newRow("missing value")
        << QStringList{"--quiet", "--topic"} << none << "--topic needs a value" << 2;
    QTest::newRow("value on a switch")
        << QStringList{"--keep-relays=yes"} << none << "--keep-relays takes no value" << 2;
    // 0 and 256 are the nearest values outside the range 1 to 255, given once as a separate
    // argument and once with "=".
    QTest::newRow("port 0") << QStringList{"--port", "0"} << none << badPort.arg("0") << 2;
    QTest::newRow("port 256") << QStringList{"--port=256"} << none << badPort.arg("256") << 2;
    QTest::newRow("wildcard topic")
        << QStringList{"--topic", "a/#"} << none << "--topic 'a/#': holds a wildcard (+ or #)" << 2;
    QTest::newRow("$ prefix")
        << QStringList{"--discovery-prefix", "$ha"} << none
        << "--discovery-prefix '$ha': starts with $, which brokers keep for their own topics" << 2;
    // 99999 is all digits but above 65535, so this tests the range and not the number's form.
    QTest::newRow("broker port")
        << QStringList{"--broker", "localhost:99999"} << none
        << "--broker takes HOST[:PORT] with a port from 1 to 65535, not 'localhost:99999'" << 2;
    QTest::newRow("broker bracket")
        << QStringList{"--broker", "[::1"} << none << "--broker: '[::1' is not HOST[:PORT]" << 2;
    // An empty host is refused even though the port behind the colon is good.
    QTest::newRow("broker without host")
        << QStringList{"--broker", ":1883"} << none << "--broker needs a host name" << 2;
    QTest::newRow("empty client id") << QStringList{"--client-id", ""} << none
                                     << "--client-id takes a name of 1 to 256 bytes" << 2;
    QTest::newRow("empty host name")
        << QStringList{"--host-name="} << none << "--host-name takes a name of 1 to 255 bytes" << 2;
    QTest::newRow("relative shared folder") << QStringList{"--shared-folder", "run"} << none
                                            << "--shared-folder takes an absolute folder, not "
                                               "'run'"
                                            << 2;
    QTest::newRow("unknown board")
        << QStringList{"--board", "ch340"} << none
        << "--board takes a board kind, not 'ch340' (the board kinds are "
           "ff[:RELAYS], a0[:RELAYS[:GAP]], modbus[:ADDRESS[:RELAYS]] "
           "and modbus-reg[:ADDRESS[:RELAYS]])"
        << 2;
    // The certificate and the key are checked as a pair before anything is opened: "a" and "b"
    // need not exist to get this message.
    QTest::newRow("cert without key") << QStringList{"--tls-ca", "a", "--tls-cert", "b"} << none
                                      << "--tls-cert and --tls-key go together" << 2;
    // With certificate and key both present, the pair check passes and the missing CA is the fault
    // that remains.
    QTest::newRow("cert without CA")
        << QStringList{"--tls-cert", "b", "--tls-key", "c"} << none
        << "--tls-cert needs --tls-ca (TLS is on when a CA is given)" << 2;
    QTest::newRow("password file alone")
        << QStringList{"--password-file", "p"} << none << "--password-file needs --username" << 2;
    // The last part is the system's own wording for a file that does not exist. A configuration
    // file named on the command line must be there.
    QTest::newRow("config missing")
        << QStringList{"--config", "/nonexistent/tervalo.conf"} << none
        << "cannot read the configuration file /nonexistent/tervalo.conf: No such file or directory"
        << 2;
    QTest::newRow("config: no =") << QStringList{"--config", "@CONF@"}
                                  << QByteArray("broker localhost\n")
                                  << "@CONF@: line 1: expected 'name = value', not 'broker "
                                     "localhost'"
                                  << 2;
    QTest::newRow("config: unknown")
        << QStringList{"--config=@CONF@"} << QByteArray("# colours\ncolour = red\n")
        << "@CONF@ line 2: colour: not a name this file takes" << 2;
    // help is an option on the command line only, so in a file it is treated like a name nobody
    // knows.
    QTest::newRow("config: help") << QStringList{"--config", "@CONF@"}
                                  << QByteArray("help = true\n")
                                  << "@CONF@ line 1: help: not a name this file takes" << 2;
    QTest::newRow("config: password")
        << QStringList{"--config", "@CONF@"} << QByteArray("password = x\n")
        << "@CONF@ line 1: password: no password here: put it in a "
           "file of its own and give password-file"
        << 2;
    QTest::newRow("config: switch value")
        << QStringList{"--config", "@CONF@"} << QByteArray("keep-relays = maybe\n")
        << "@CONF@ line 1: keep-relays: takes true or false" << 2;
    // In messages about the file an option is called by its name there, "port" and not "--port".
    QTest::newRow("config: port") << QStringList{"--config", "@CONF@"} << QByteArray("port = 0\n")
                                  << "@CONF@ line 1: port takes a port number from 1 to 255, "
                                     "not '0'"
                                  << 2;
    // The file is judged first wherever --config stands: the broker in the file is reported, not
    // the bad --port that comes before it.
    QTest::newRow("config before the command line")
        << QStringList{"--port", "0", "--config", "@CONF@"} << QByteArray("broker = :1\n")
        << "@CONF@ line 1: broker needs a host name" << 2;
    // The good port in the file does not stand in for a bad one on the command line, which is
    // still refused.
    QTest::newRow("command line over a good config")
        << QStringList{"--config", "@CONF@", "--port", "0"} << QByteArray("port = 5\n")
        << badPort.arg("0") << 2;
    QTest::newRow("short name with two dashes")
        << QStringList{"--q"} << none << "unknown option '--q'" << 2;
    // Short options are not combined, so "-qh" is a single unexpected word rather than -q and -h.
    QTest::newRow("short names run together")
        << QStringList{"-qh"} << none << "unexpected argument '-qh'" << 2;
    // "--" has no special meaning here and is refused itself, before the option that follows it.
    QTest::newRow("end of options")
        << QStringList{"--", "--quiet"} << none << "unexpected argument '--'" << 2;
    QTest::newRow("value on help")
        << QStringList{"--help=x"} << none << "--help takes no value" << 2;
    QTest::newRow("word before an unknown option")
        << QStringList{"on", "--bogus"} << none << "unexpected argument 'on'" << 2;
    // Help wins over a bad value, so no refusal is printed and the status is 0. The empty message
    // tells usageTable() to expect that.
    QTest::newRow("help over a bad value")
        << QStringList{"--help", "--port", "0"} << none << QString() << 0;
    // The file would be refused for port 0, but asking for the version is answered without
    // reporting it.
    QTest::newRow("version over a bad config") << QStringList{"--config", "@CONF@", "--version"}
                                               << QByteArray("port = 0\n") << QString() << 0;
    // Help does not win over everything: an unknown option ahead of it is still refused with
    // status 2.
    QTest::newRow("unknown option before help")
        << QStringList{"--bogus", "--help"} << none << "unknown option '--bogus'" << 2;
}

// Runs the built program once per row, since exit status and the split between the two output
// streams can only be seen from outside. Both streams are compared, so stray output fails a row as
// well.
void TestMqttParts::usageTable()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, message);
    QFETCH(int, status);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString conf = dir.filePath(QStringLiteral("mqtt.conf"));
    // The file object ends with this block, which closes it and writes out its buffer before the
    // program is started.
    if (!config.isEmpty()) {
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    // Replaces inside each argument, so "--config" "@CONF@" and "--config=@CONF@" both work. The
    // message needs the same path, as the temporary folder has a new name each time.
    args.replaceInStrings(QStringLiteral("@CONF@"), conf);
    message.replace(QStringLiteral("@CONF@"), conf);

    QProcess bridge;
    // Nothing of the user's is looked at, were the command line to get that far.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("TERVALO_LOCK_DIR"), dir.filePath(QStringLiteral("none")));
    bridge.setProcessEnvironment(env);
    bridge.start(QStringLiteral(MQTT_BINARY), args);
    // If a command line that should be refused were accepted, the program could keep running. The
    // limit of ten seconds turns that into a failure instead of a hang.
    QVERIFY(bridge.waitForFinished(10000));
    // Checked before the exit code, which means nothing when the process crashed.
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), status);
    const QString err = QString::fromLocal8Bit(bridge.readAllStandardError());
    const QString out = QString::fromLocal8Bit(bridge.readAllStandardOutput());
    // Help and version write to standard output and leave standard error empty; a refusal does the
    // opposite. Version output begins with the program's name and help with "Usage", and either is
    // taken here.
    if (message.isEmpty()) {
        QCOMPARE(err, QString());
        QVERIFY(out.startsWith(QLatin1String("tervalo-mqtt")) ||
                out.startsWith(QLatin1String("Usage")));
    } else {
        // The whole text is compared, including the hint line and the last line end, so an
        // additional warning would fail the row.
        QCOMPARE(err, QStringLiteral("tervalo-mqtt: %1\nTry 'tervalo-mqtt --help' for more "
                                     "information.\n")
                          .arg(message));
        QCOMPARE(out, QString());
    }
}

// The board column tells null from empty: QString() is null and means that no board was given,
// while "" is empty but not null and means refused.
void TestMqttParts::board_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // a file given with --config when set
    QTest::addColumn<QString>("board");     // what is in force: null none given; empty refused

    QTest::newRow("none") << QStringList{} << QByteArray() << QString();
    QTest::newRow("ff") << QStringList{"--board", "ff"} << QByteArray() << "ff";
    // The kind is taken without regard to case and comes back in lower case.
    QTest::newRow("a0") << QStringList{"--board=A0"} << QByteArray() << "a0";
    QTest::newRow("modbus") << QStringList{"--board", "modbus"} << QByteArray() << "modbus";
    // 247 is the highest address accepted. The rows for 0 and 248 below test the values just
    // outside the range.
    QTest::newRow("modbus address 247")
        << QStringList{"--board", "modbus:247"} << QByteArray() << "modbus:247";
    QTest::newRow("in the file") << QStringList{} << QByteArray("board = modbus:9\n") << "modbus:9";
    QTest::newRow("the command line wins")
        << QStringList{"--board", "a0"} << QByteArray("board = modbus\n") << "a0";
    QTest::newRow("unknown kind") << QStringList{"--board", "ch340"} << QByteArray() << "";
    // The relay count comes after the address, so the address has to be written even when it is 1.
    QTest::newRow("four relays, in the file")
        << QStringList{} << QByteArray("board = modbus:1:4\n") << "modbus:1:4";
    QTest::newRow("register board")
        << QStringList{"--board", "modbus-reg:3"} << QByteArray() << "modbus-reg:3";
    QTest::newRow("address 0") << QStringList{"--board", "modbus:0"} << QByteArray() << "";
    QTest::newRow("address 248") << QStringList{"--board", "modbus:248"} << QByteArray() << "";
    // For a0 the number after the colon is a relay count and not an address: 3 is accepted here,
    // and 9 is refused two rows below.
    QTest::newRow("a0 with three relays")
        << QStringList{"--board", "a0:3"} << QByteArray() << "a0:3";
    QTest::newRow("nine relays") << QStringList{"--board", "a0:9"} << QByteArray() << "";
    QTest::newRow("empty") << QStringList{"--board", ""} << QByteArray() << "";
    QTest::newRow("unknown in the file") << QStringList{} << QByteArray("board = relays\n") << "";
}

void TestMqttParts::board()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, board);
    // Declared before the file is made and kept until the function returns, because QTemporaryDir
    // deletes its folder when it is destroyed and parseOptions still has to read from it.
    QTemporaryDir dir;
    QVERIFY(giveConfig(args, config, dir));
    const auto parsed = parseOptions(args);
    // The null test is needed because isEmpty() is true for null as well. Without it the row
    // "none" would be expected to fail.
    if (!board.isNull() && board.isEmpty()) {
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        // Looks for "board" without dashes, so that one check covers the option and the name in
        // the file.
        QVERIFY2(std::get<UsageError>(parsed).message.contains(QLatin1String("board")),
                 qPrintable(std::get<UsageError>(parsed).message));
        return;
    }
    QVERIFY(std::holds_alternative<Options>(parsed));
    const auto &given = std::get<Options>(parsed).board;
    // The parsed board is turned back into text and compared with the row, which covers kind,
    // address and relay count at once.
    QCOMPARE(given ? QString::fromStdString(tervalo::board::boardName(*given)) : QString(), board);
}

// Each refused row has -1 in just one of the two columns, and that column also says which name the
// message must mention.
void TestMqttParts::answerTimeAndPoll_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // a file given with --config when set
    QTest::addColumn<int>("answerMs");      // in force: 0 none given; -1 refused
    QTest::addColumn<int>("poll");          // in force; -1 refused

    QTest::newRow("none") << QStringList{} << QByteArray() << 0 << 0;
    // A number without a unit means milliseconds, so "800" equals "800ms". The seconds form may
    // have a fraction: "1.5s" gives 1500.
    QTest::newRow("milliseconds") << QStringList{"--answer-time", "800"} << QByteArray() << 800
                                  << 0;
    QTest::newRow("ms") << QStringList{"--answer-time=250ms"} << QByteArray() << 250 << 0;
    QTest::newRow("seconds") << QStringList{"--answer-time", "1.5s"} << QByteArray() << 1500 << 0;
    QTest::newRow("in the file") << QStringList{} << QByteArray("answer-time = 2s\npoll = 30\n")
                                 << 2000 << 30;
    // A 0 given for poll on the command line counts as given and replaces the file's 30, rather
    // than being taken as not set.
    QTest::newRow("the command line wins")
        << QStringList{"--answer-time", "100", "--poll", "0"}
        << QByteArray("answer-time = 2s\npoll = 30\n") << 100 << 0;
    // 5 ms and 11 s are well-formed times and are refused for their size alone.
    QTest::newRow("too short") << QStringList{"--answer-time", "5"} << QByteArray() << -1 << 0;
    QTest::newRow("too long") << QStringList{"--answer-time", "11s"} << QByteArray() << -1 << 0;
    // 0.0005 s is half a millisecond, which has no whole number of milliseconds; it is refused
    // rather than rounded.
    QTest::newRow("finer than a millisecond")
        << QStringList{"--answer-time", "0.0005s"} << QByteArray() << -1 << 0;
    QTest::newRow("another unit") << QStringList{"--answer-time", "1min"} << QByteArray() << -1
                                  << 0;
    QTest::newRow("negative poll") << QStringList{"--poll", "-5"} << QByteArray() << 0 << -1;
    QTest::newRow("poll with a unit") << QStringList{"--poll", "5s"} << QByteArray() << 0 << -1;
    // A day has 24 * 3600 = 86400 seconds, so 86401 is the first value too many. Poll is in plain
    // seconds and takes no unit, as the row above shows.
    QTest::newRow("poll beyond a day") << QStringList{"--poll", "86401"} << QByteArray() << 0 << -1;
    QTest::newRow("poll in the file refused")
        << QStringList{} << QByteArray("poll = often\n") << 0 << -1;
}

void TestMqttParts::answerTimeAndPoll()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(int, answerMs);
    QFETCH(int, poll);
    QTemporaryDir dir;
    QVERIFY(giveConfig(args, config, dir));
    const auto parsed = parseOptions(args);
    if (answerMs < 0 || poll < 0) {
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        const QString &message = std::get<UsageError>(parsed).message;
        // Checks that the refusal is about the option under test and not about something else in
        // the row.
        QVERIFY2(
            message.contains(answerMs < 0 ? QLatin1String("answer-time") : QLatin1String("poll")),
            qPrintable(message));
        return;
    }
    QVERIFY(std::holds_alternative<Options>(parsed));
    const Options &options = std::get<Options>(parsed);
    // The answer time is optional, and 0 stands for "not given" in the table. Poll has no such
    // state: not given and 0 are the same.
    QCOMPARE(options.answerTimeMs.value_or(0), answerMs);
    QCOMPARE(options.pollSeconds, poll);
}

// The row "none" is accepted with an empty folder, so the folder column cannot show a refusal by
// itself. That is what the refused column is for.
void TestMqttParts::sharedFolder_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config"); // a file given with --config when set
    QTest::addColumn<QString>("folder");    // what is in force; empty: a usage error
    QTest::addColumn<bool>("refused");

    QTest::newRow("none") << QStringList{} << QByteArray() << QString() << false;
    QTest::newRow("given") << QStringList{"--shared-folder", "/run/tervalo"} << QByteArray()
                           << "/run/tervalo" << false;
    QTest::newRow("in the file") << QStringList{} << QByteArray("shared-folder = /run/tervalo\n")
                                 << "/run/tervalo" << false;
    QTest::newRow("the command line wins")
        << QStringList{"--shared-folder=/srv/t"} << QByteArray("shared-folder = /run/tervalo\n")
        << "/srv/t" << false;
    QTest::newRow("relative") << QStringList{"--shared-folder", "run/tervalo"} << QByteArray()
                              << QString() << true;
    QTest::newRow("relative in the file")
        << QStringList{} << QByteArray("shared-folder = tervalo\n") << QString() << true;
    // An empty value is refused rather than read as "no folder", so it cannot be used to undo a
    // folder set in the file.
    QTest::newRow("empty") << QStringList{"--shared-folder", ""} << QByteArray() << QString()
                           << true;
}

void TestMqttParts::sharedFolder()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, folder);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    QVERIFY(giveConfig(args, config, dir));
    const auto parsed = parseOptions(args);
    if (refused) {
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        QVERIFY2(std::get<UsageError>(parsed).message.contains(QLatin1String("shared-folder")),
                 qPrintable(std::get<UsageError>(parsed).message));
        return;
    }
    QVERIFY(std::holds_alternative<Options>(parsed));
    QCOMPARE(std::get<Options>(parsed).sharedFolder, folder);
}

void TestMqttParts::configText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("entries"); // -1: refused

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("comments and blanks") << "# a\n\n   \n  # b\n" << 0;
    // Covers three things at once: a Windows line end, "=" without spaces, and a last line with no
    // line end.
    QTest::newRow("two") << "a = 1\r\nb=2" << 2;
    // Only the first "=" divides name from value. configText() looks at the contents of this row
    // by its name, so renaming the row would silently drop that check.
    QTest::newRow("value with =") << "topic = a=b\n" << 1;
    QTest::newRow("no =") << "a 1\n" << -1;
    // A line needs a name before its "=", even if the value is fine.
    QTest::newRow("no name") << "= 1\n" << -1;
}

void TestMqttParts::configText()
{
    QFETCH(QString, text);
    QFETCH(int, entries);
    const auto parsed = parseConfigText(text);
    if (entries < 0) {
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        return;
    }
    QVERIFY(std::holds_alternative<std::vector<ConfigEntry>>(parsed));
    const auto &list = std::get<std::vector<ConfigEntry>>(parsed);
    QCOMPARE(int(list.size()), entries);
    if (QTest::currentDataTag() == QLatin1String("value with =")) {
        QCOMPARE(list[0].name, QStringLiteral("topic"));
        QCOMPARE(list[0].value, QStringLiteral("a=b"));
    }
}

// The kind column holds the index of the alternative in the TopicKind variant, so reordering that
// variant's types means renumbering these rows.
void TestMqttParts::classify_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("kind"); // 0 command, 1 own, 2 unknown, 3 foreign
    QTest::addColumn<int>("relay");

    QTest::newRow("relay 1") << "b/x/relay/1/set" << 0 << 1;
    QTest::newRow("relay 8") << "b/x/relay/8/set" << 0 << 8;
    // Relay 0 in a command stands for all relays. A topic that names relay 0 itself is unknown, as
    // a later row shows.
    QTest::newRow("all") << "b/x/all/set" << 0 << 0;
    // Topics the bridge publishes itself are told apart from unknown ones, which matters to a
    // client that gets its own messages back from a wider subscription.
    QTest::newRow("state") << "b/x/relay/3/state" << 1 << 0;
    QTest::newRow("source") << "b/x/relay/3/source" << 1 << 0;
    QTest::newRow("source of 9") << "b/x/relay/9/source" << 2 << 0;
    QTest::newRow("availability") << "b/x/availability" << 1 << 0;
    QTest::newRow("error") << "b/x/error" << 1 << 0;
    QTest::newRow("board availability") << "b/x/board/availability" << 1 << 0;
    QTest::newRow("board alone") << "b/x/board" << 2 << 0;
    QTest::newRow("relay 9") << "b/x/relay/9/set" << 2 << 0;
    QTest::newRow("relay 0") << "b/x/relay/0/set" << 2 << 0;
    // The whole level is read as the number. Looking only at its first digit would take "10" for
    // relay 1.
    QTest::newRow("relay 10") << "b/x/relay/10/set" << 2 << 0;
    QTest::newRow("state of 9") << "b/x/relay/9/state" << 2 << 0;
    QTest::newRow("trailing slash") << "b/x/all/set/" << 2 << 0;
    QTest::newRow("case") << "b/x/ALL/set" << 2 << 0;
    QTest::newRow("base alone") << "b/x" << 3 << 0;
    // The base must end at a slash: "b/xy" begins with the letters of "b/x" but belongs to someone
    // else.
    QTest::newRow("longer base") << "b/xy/all/set" << 3 << 0;
    QTest::newRow("other") << "c/all/set" << 3 << 0;
}

void TestMqttParts::classify()
{
    QFETCH(QString, topic);
    QFETCH(int, kind);
    QFETCH(int, relay);
    const TopicKind got = Topics(QStringLiteral("b/x")).classify(topic);
    QCOMPARE(int(got.index()), kind);
    // The relay is compared for commands only. In the other rows the 0 is a filler.
    if (const auto *command = std::get_if<CommandTopic>(&got))
        QCOMPARE(command->relay, relay);
}

void TestMqttParts::payload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("state"); // 1 on, 0 off, -1 none

    // Words are taken in any mix of upper and lower case.
    for (const char *on : {"ON", "on", "oN", "1", "true", "TRUE", "True"})
        QTest::newRow(on) << QByteArray(on) << 1;
    for (const char *off : {"OFF", "off", "Off", "0", "false", "FALSE"})
        QTest::newRow(off) << QByteArray(off) << 0;
    // Nothing is trimmed and nothing is matched by its beginning: " ON", "00" and "onn" all give
    // no state, so a doubtful payload switches no relay.
    for (const char *none : {"", " ON", "ON ", "on\n", "yes", "2", "00", "onn", "truee"})
        QTest::newRow(
            qPrintable(QStringLiteral("none '%1'").arg(QString::fromUtf8(none).toHtmlEscaped())))
            << QByteArray(none) << -1;
    // The length 3 is given because QByteArray would otherwise stop at the NUL and hold a plain
    // "on", which is a valid state.
    QTest::newRow("NUL") << QByteArray("on\0", 3) << -1;
    // One byte more than the limit, so the size follows the constant if it is changed.
    QTest::newRow("overlong") << QByteArray(kMaxCommandPayload + 1, 'O') << -1;
}

void TestMqttParts::payload()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, state);
    const auto got = commandPayload(payload);
    // -1 stands for "no state", which keeps it apart from off, whose value is 0.
    QCOMPARE(got ? int(*got) : -1, state);
}

void TestMqttParts::discovery()
{
    // The base has a slash and a space in it, to show that topics keep them while ids cannot: "/"
    // becomes "_" and the space (0x20) becomes "-20", so "lab/rig 2" gives "lab_rig-202".
    const Topics topics(QStringLiteral("lab/rig 2"));
    Discovery discovery{QStringLiteral("homeassistant"), boardIdFor(topics.base()),
                        QStringLiteral("Board"), QStringLiteral("9.9")};
    QCOMPARE(discovery.configTopic(4),
             QStringLiteral("homeassistant/switch/lab_rig-202_relay4/config"));
    const QJsonObject json = QJsonDocument::fromJson(discovery.config(topics, 4)).object();
    // Board id plus relay number, so it is unique as long as board ids are. Home Assistant
    // remembers an entity by this value, and a change of format would make existing relays appear
    // as new ones.
    QCOMPARE(json.value("unique_id").toString(), QStringLiteral("lab_rig-202_relay4"));
    QCOMPARE(json.value("command_topic").toString(), QStringLiteral("lab/rig 2/relay/4/set"));
    QCOMPARE(json.value("state_topic").toString(), QStringLiteral("lab/rig 2/relay/4/state"));
    // The bridge's availability and the board's, both needed.
    const QJsonArray availability = json.value("availability").toArray();
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability.at(0).toObject().value("topic").toString(),
             QStringLiteral("lab/rig 2/availability"));
    QCOMPARE(availability.at(1).toObject().value("topic").toString(),
             QStringLiteral("lab/rig 2/board/availability"));
    for (const auto &entry : availability) {
        QCOMPARE(entry.toObject().value("payload_available").toString(), QStringLiteral("online"));
        QCOMPARE(entry.toObject().value("payload_not_available").toString(),
                 QStringLiteral("offline"));
    }
    // With "all" a relay is available only when both topics say online. The bridge can be running
    // while its board is unplugged.
    QCOMPARE(json.value("availability_mode").toString(), QStringLiteral("all"));
    // Home Assistant does not take the single availability_topic together with the availability
    // list.
    QVERIFY(!json.contains("availability_topic"));
    QCOMPARE(json.value("device").toObject().value("sw_version").toString(), QStringLiteral("9.9"));
    // What published it, as Home Assistant asks of discovery today.
    const QJsonObject origin = json.value("origin").toObject();
    QCOMPARE(origin.value("name").toString(), QStringLiteral("Tervalo"));
    QCOMPARE(origin.value("sw_version").toString(), QStringLiteral("9.9"));
    QCOMPARE(discovery.birthTopic(), QStringLiteral("homeassistant/status"));
    // The device is identified by the board id without the relay part, so the relays of a board
    // are grouped under one device.
    QCOMPARE(json.value("device").toObject().value("identifiers").toArray().first().toString(),
             QStringLiteral("lab_rig-202"));
}

void TestMqttParts::shown()
{
    QCOMPARE(shownPayload("ON"), QStringLiteral("\"ON\""));
    // The line end (0x0a) is shown as "\x0a", and the backslash itself (0x5c) is escaped too, so
    // text in a payload cannot pass for an escape.
    QCOMPARE(shownPayload(QByteArray("a\nb\\", 4)), QStringLiteral("\"a\\x0ab\\x5c\""));
    // A long payload is shown with its size at the end, so that a log line tells how much was
    // sent.
    QVERIFY(shownPayload(QByteArray(1000, 'x')).endsWith(QStringLiteral("(1000 bytes)\"")));
}

void TestMqttParts::machineLabels_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("label");

    // Valid host names keep the label they have always had.
    QTest::newRow("plain") << "benchpc"
                           << "benchpc";
    QTest::newRow("capitals") << "BenchPC"
                              << "benchpc";
    // A dot becomes "_", which leaves "_" unable to stand for itself. That is why the row
    // "underscore" below encodes it as "%5f".
    QTest::newRow("dots") << "lab.example.org"
                          << "lab_example_org";
    QTest::newRow("documented") << "Lab-PC.local"
                                << "lab-pc_local";
    // Any other name is encoded one-to-one: never the label of another name.
    QTest::newRow("underscore") << "lab-box_2"
                                << "lab-box%5f2";
    QTest::newRow("wildcards") << "a+b#c/d"
                               << "a%2bb%23c%2fd";
    QTest::newRow("dollar") << "$host"
                            << "%24host";
    // The escape character is encoded as well: "a%2b" gives "a%252b", which differs from "a%2b",
    // the label of "a+".
    QTest::newRow("percent") << "a%2b"
                             << "a%252b";
    // Encoding works on UTF-8 bytes, and the letter ü is the two bytes c3 and bc.
    QTest::newRow("not ASCII") << QString::fromUtf8("kühl") << "k%c3%bchl";
    QTest::newRow("empty") << ""
                           << "unnamed";
    // 63 characters is the longest label kept in full. The next row goes beyond it.
    QTest::newRow("63") << QString(63, QLatin1Char('x')) << QString(63, QLatin1Char('x'));
    // The shortened form is 54 characters, "~" and 8 hex digits of the SHA-256 of the name, 54 + 1
    // + 8 = 63 in all.
    QTest::newRow("long") << QString(100, QLatin1Char('x'))
                          << QString(54, QLatin1Char('x')) + QLatin1Char('~') +
                                 QString::fromLatin1(
                                     QCryptographicHash::hash(QByteArray(100, 'x'),
                                                              QCryptographicHash::Sha256)
                                         .toHex()
                                         .left(8));
}

void TestMqttParts::machineLabels()
{
    QFETCH(QString, host);
    QFETCH(QString, label);
    QCOMPARE(machineLabel(host), label);
    // Whatever the host is called, the default base topic is one a broker takes.
    QCOMPARE(topicBaseFault(baseTopic(Options{}, 5, host)), QString());
}

void TestMqttParts::machineLabelsDiffer()
{
    // Names that used to share a label (and so the topics and client id of one machine).
    const QStringList names{QStringLiteral("a+"),
                            QStringLiteral("a#"),
                            QStringLiteral("a_"),
                            QStringLiteral("a."),
                            QStringLiteral("a/b"),
                            QStringLiteral("a b"),
                            QStringLiteral("a_b"),
                            QStringLiteral("a.b"),
                            QString::fromUtf8("über"),
                            QString::fromUtf8("öber"),
                            QString(70, QLatin1Char('y')) + QLatin1Char('1'),
                            QString(70, QLatin1Char('y')) + QLatin1Char('2'),
                            QString(63, QLatin1Char('y')),
                            QStringLiteral("unnamed%")};
    QSet<QString> labels;
    for (const QString &name : names) {
        const QString label = machineLabel(name);
        // The limit holds after encoding, which can make a name three times as long or more.
        QVERIFY2(label.size() <= 63, qPrintable(label));
        QVERIFY2(!labels.contains(label), qPrintable(name + QStringLiteral(" -> ") + label));
        labels.insert(label);
    }
    // Compared without case.
    QCOMPARE(machineLabel(QStringLiteral("A+")), machineLabel(QStringLiteral("a+")));
}

void TestMqttParts::boardIds_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("id");

    QTest::newRow("earlier default") << "tervalo/port5"
                                     << "tervalo_port5";
    QTest::newRow("default") << "tervalo/lab/port5"
                             << "tervalo_lab_port5";
    // "_" already stands for "/", so a real underscore is written as "-" and its code, 5f. Without
    // that, "tervalo/port5" and "tervalo_port5" would get the same id.
    QTest::newRow("underscore") << "tervalo_port5"
                                << "tervalo-5fport5";
    // "-" begins an escape, so a real dash is doubled.
    QTest::newRow("dash") << "tervalo/lab-box/port5"
                          << "tervalo_lab--box_port5";
    QTest::newRow("space") << "lab/bench one"
                           << "lab_bench-20one";
    // Unlike the machine label, the id keeps capitals, because MQTT topics that differ only in
    // case are different topics.
    QTest::newRow("capitals kept") << "Lab/X"
                                   << "Lab_X";
    QTest::newRow("not ASCII") << QString::fromUtf8("kü") << "k-c3-bc";
}

void TestMqttParts::boardIds()
{
    QFETCH(QString, base);
    QFETCH(QString, id);
    QCOMPARE(boardIdFor(base), id);
    // What Home Assistant takes in a discovery topic's object id.
    QVERIFY(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(boardIdFor(base)).hasMatch());
}

void TestMqttParts::boardIdsNeverCollide()
{
    // Bases that an id made by dropping or merging characters would confuse.
    const QStringList bases{"tervalo/port5",  "tervalo_port5", "tervalo-port5",  "tervalo port5",
                            "tervalo//port5", "Tervalo/port5", "tervalo/port-5", "tervalo/port_5",
                            "a/-b",           "a-/b",          "a_-b",           "a-_b",
                            "a--b",           "a-2db",         "a_2db",          "a/2db",
                            "a-5fb",          "a_b",           "a__b",           "a/_b",
                            "a_/b",           "a.b",           "a-2eb"};
    std::set<QString> ids;
    for (const QString &base : bases)
        ids.insert(boardIdFor(base));
    // A set drops equal entries, so its size matches the list's only if each base got an id of its
    // own. The cast gives both sides the same type, which QCOMPARE needs.
    QCOMPARE(ids.size(), std::size_t(bases.size()));
}

void TestMqttParts::topicBases_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("usable");

    QTest::newRow("plain") << "tervalo/port5" << true;
    QTest::newRow("one level") << "tervalo" << true;
    QTest::newRow("space and unicode") << QString::fromUtf8("haus/kühl raum") << true;
    // An empty level is accepted between two others, but not at either end, as the rows "leading
    // /" and "trailing /" show.
    QTest::newRow("empty inner level") << "a//b" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("$SYS") << "$SYS/x" << false;
    QTest::newRow("$ alone") << "$" << false;
    QTest::newRow("+") << "a/+/b" << false;
    // MQTT allows "+" only as a whole level of a filter and nowhere in a topic that is published
    // to, so it is refused inside a word as well.
    QTest::newRow("+ inside a level") << "a+b" << false;
    QTest::newRow("#") << "a/#" << false;
    QTest::newRow("leading /") << "/a" << false;
    QTest::newRow("trailing /") << "a/" << false;
    // Built from a QChar because a plain string literal would end at the NUL.
    QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    QTest::newRow("line end") << "a\nb" << false;
    QTest::newRow("DEL") << "a\x7f" << false;
    QTest::newRow("C1 control") << QString(QStringLiteral("a") + QChar(0x85)) << false;
    // The byte ff is never valid in UTF-8, and fromUtf8 puts U+FFFD in its place. That replacement
    // character is what the check gets to see.
    QTest::newRow("not UTF-8") << QString::fromUtf8("a\xff") << false;
    QTest::newRow("non-character") << QString(QStringLiteral("a") + QChar(0xfffe)) << false;
    // Half of a surrogate pair is no character and has no UTF-8 form, so it could not be sent as
    // an MQTT string.
    QTest::newRow("lone surrogate") << QString(QStringLiteral("a") + QChar(0xd800)) << false;
    // 1024 bytes is the longest base accepted. With a one-byte letter, characters and bytes are
    // the same number here.
    QTest::newRow("1024 bytes") << QString(1024, QLatin1Char('a')) << true;
    QTest::newRow("1025 bytes") << QString(1025, QLatin1Char('a')) << false;
}

void TestMqttParts::topicBases()
{
    QFETCH(QString, topic);
    QFETCH(bool, usable);
    // topicBaseFault returns a description of the fault, so an empty string means that the topic
    // is usable.
    QCOMPARE(topicBaseFault(topic).isEmpty(), usable);
    // The same rule on the command line, for both names.
    for (const char *option : {"--topic", "--discovery-prefix", "--birth-topic"}) {
        // The topic is passed as an argument of its own, so an empty one reaches the option as an
        // empty value, which has to be refused too.
        const auto parsed = parseOptions({QLatin1String(option), topic});
        QCOMPARE(std::holds_alternative<Options>(parsed), usable);
    }
}

// Makes a main() with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestMqttParts)
#include "tst_mqtt_parts.moc"
