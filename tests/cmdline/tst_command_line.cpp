// SPDX-License-Identifier: MIT
// The rules tervalo-switch and tervalo-mqtt share about a command line: what a number and a
// byte may look like, how an option is spelt, and what is refused before Qt's parser reads it.

#include "command_line.h"

#include <QtTest>

using namespace tervalo::cmdline;

namespace {

// One option table serves the spelling, fault and order tests: port takes a value, q and quiet
// name one switch, and list is a switch with a single name. The last name in an entry is what the
// tests read back, so quiet must stay after q.
const QList<QCommandLineOption> &known()
{
    // Static, so the list outlives each call: spelledOption() hands back a pointer to an option,
    // which spelling() still reads after the call has returned.
    static const QList<QCommandLineOption> options = {
        QCommandLineOption(QStringLiteral("port"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringList{QStringLiteral("q"), QStringLiteral("quiet")}),
        QCommandLineOption(QStringLiteral("list")),
    };
    return options;
}

} // namespace

// Qt Test runs a slot once for each row of the slot of the same name ending in _data, and
// givenInOrder, which has none, once. QFETCH finds a column by name and type, so both must match
// the addColumn call.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void wholeNumbers_data();
    void wholeNumbers();
    void bytes_data();
    void bytes();
    void spelling_data();
    void spelling();
    void faults_data();
    void faults();
    void givenInOrder();
};

void TestCommandLine::wholeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: refused

    // As a port: 1 to 255, at most three digits.
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("255") << "255" << 255;
    QTest::newRow("leading zero") << "05" << 5;
    QTest::newRow("0") << "0" << -1;
    QTest::newRow("256") << "256" << -1;
    // Its value would be 5, well in range: the length alone refuses it, while "05" above passes.
    QTest::newRow("four digits") << "0005" << -1;
    // Never a second name for a port: tervalo-mqtt@0101 is no bridge beside tervalo-mqtt@101.
    QTest::newRow("0101") << "0101" << -1;
    QTest::newRow("00101") << "00101" << -1;
    QTest::newRow("010") << "010" << 10;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("sign") << "+5" << -1;
    QTest::newRow("minus") << "-5" << -1;
    QTest::newRow("blank before") << " 5" << -1;
    QTest::newRow("blank after") << "5 " << -1;
    QTest::newRow("hex") << "0x5" << -1;
    QTest::newRow("fraction") << "1.5" << -1;
    QTest::newRow("exponent") << "1e2" << -1;
    QTest::newRow("device name") << "COM5" << -1;
    // U+0665 is a digit five to Unicode, so a check built on QChar::isDigit() would let it
    // through; only ASCII digits count.
    QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0665)) << -1;
}

void TestCommandLine::wholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    const auto number = portNumber(text);
    // An empty result becomes -1, which lies outside 1 to 255 and so cannot be mistaken for an
    // accepted port.
    QCOMPARE(number.value_or(-1), expected);
}

void TestCommandLine::bytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: refused

    QTest::newRow("0") << "0" << 0;
    QTest::newRow("255") << "255" << 255;
    QTest::newRow("hex") << "0xff" << 255;
    QTest::newRow("hex, capital") << "0XA0" << 0xa0;
    QTest::newRow("hex, leading zeros") << "0x001" << 1;
    QTest::newRow("256") << "256" << -1;
    // One more than a byte holds: cut to eight bits it would come out as 0.
    QTest::newRow("0x100") << "0x100" << -1;
    QTest::newRow("0x alone") << "0x" << -1;
    QTest::newRow("hex letters without 0x") << "ff" << -1;
    // 0x1F1 is 497; cut to eight bits it would pass as 0xF1, which is 241.
    QTest::newRow("hex overflow") << "0x1F1" << -1;
    QTest::newRow("digits then letters") << "12abc" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("minus") << "-1" << -1;
    QTest::newRow("plus") << "+1" << -1;
    QTest::newRow("fraction") << "2.5" << -1;
    QTest::newRow("blank") << " 7" << -1;
    QTest::newRow("basic hex") << "&HFF" << -1;
    // The value is only 1, so it is refused for its length and not its size.
    QTest::newRow("nine digits") << "000000001" << -1;
}

void TestCommandLine::bytes()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    const auto byte = optionByte(text);
    QCOMPARE(byte ? int(*byte) : -1, expected);
}

void TestCommandLine::spelling_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("option"); // its last name; empty: none

    QTest::newRow("long") << "--port"
                          << "port";
    QTest::newRow("long with a value") << "--port=5"
                                       << "port";
    QTest::newRow("short") << "-q"
                           << "quiet";
    QTest::newRow("long name of a short one") << "--quiet"
                                              << "quiet";
    // The number of dashes has to fit the name: one for a single letter, two for a longer name.
    QTest::newRow("short name with two dashes") << "--q"
                                                << "";
    QTest::newRow("long name with one dash") << "-port"
                                             << "";
    // Qt's compacted short options would read this as -q given twice; here it matches no option.
    QTest::newRow("short names together") << "-qq"
                                          << "";
    QTest::newRow("short with a value") << "-q=1"
                                        << "";
    QTest::newRow("unknown") << "--force"
                             << "";
    QTest::newRow("dashes only") << "--"
                                 << "";
    QTest::newRow("equals at once") << "--=5"
                                    << "";
}

void TestCommandLine::spelling()
{
    QFETCH(QString, word);
    QFETCH(QString, option);
    const QCommandLineOption *found = spelledOption(word, known());
    // Taking the last name makes -q and --quiet both come out as quiet. With no match the null
    // QString compares equal to the row's empty text.
    QCOMPARE(found ? found->names().constLast() : QString(), option);
}

void TestCommandLine::faults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("wordsRefused");
    QTest::addColumn<int>("kind"); // -1: none
    QTest::addColumn<QString>("argument");

    using K = ParserFault::Kind;
    QTest::newRow("none") << QStringList{"--port", "5", "-q", "1", "on"} << false << -1 << "";
    // The word after --port is its value whatever it looks like, so --list is not examined as an
    // option here.
    QTest::newRow("value that looks like an option")
        << QStringList{"--port", "--list"} << false << -1 << "";
    // Two words are unknown, and the first one is reported, whole, with its =yes.
    QTest::newRow("unknown") << QStringList{"1", "--force=yes", "-x"} << false
                             << int(K::UnknownOption) << "--force=yes";
    QTest::newRow("misspelt") << QStringList{"-qq"} << false << int(K::UnknownOption) << "-qq";
    // The argument is the option without its value, --list and not --list=1, and the earlier fault
    // wins over --force.
    QTest::newRow("value on a switch, then unknown")
        << QStringList{"--list=1", "--force"} << false << int(K::UnexpectedValue) << "--list";
    QTest::newRow("missing value")
        << QStringList{"-q", "--port"} << false << int(K::MissingValue) << "--port";
    QTest::newRow("after --, nothing is an option")
        << QStringList{"--", "--force"} << false << -1 << "";
    QTest::newRow("word refused") << QStringList{"-q", "on", "--force"} << true << int(K::Stray)
                                  << "on";
    // With words refused, -- is itself the stray word, so it cannot open a way for others.
    QTest::newRow("-- refused") << QStringList{"--", "-q"} << true << int(K::Stray) << "--";
    QTest::newRow("a value is no stray word") << QStringList{"--port", "5"} << true << -1 << "";
}

void TestCommandLine::faults()
{
    QFETCH(QStringList, args);
    QFETCH(bool, wordsRefused);
    QFETCH(int, kind);
    QFETCH(QString, argument);
    // Words::Taken leaves positional words such as "1" and "on" alone; Words::Refused makes the
    // first of them a fault.
    const auto fault = parserFault(args, known(), wordsRefused ? Words::Refused : Words::Taken);
    QCOMPARE(fault ? int(fault->kind) : -1, kind);
    QCOMPARE(fault ? fault->argument : QString(), argument);
}

void TestCommandLine::givenInOrder()
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions(known());
    // parse() only returns false on an error, where process() would end the test program.
    QVERIFY(parser.parse({"prog", "--port", "1", "-q", "--port=2", "word", "--quiet"}));
    QStringList seen;
    // The qualified name is needed: inside this slot, plain givenInOrder finds the member
    // function, which takes no arguments.
    for (const Given &given : tervalo::cmdline::givenInOrder(parser, known()))
        seen << given.name + QLatin1Char('=') + given.value;
    // Both values of port are kept, in the order given, where value() would return only the last.
    // -q and --quiet share one name and have an empty value, and "word" is left to the positional
    // arguments.
    QCOMPARE(seen, (QStringList{"port=1", "quiet=", "port=2", "quiet="}));
    QCOMPARE(parser.positionalArguments(), QStringList{"word"});
}

// The guiless main needs no display. The moc file is included below because the Q_OBJECT class is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
