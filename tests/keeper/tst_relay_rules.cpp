// SPDX-License-Identifier: MIT
// Durations as people write them, the shortest pulse each board takes, names, and the rules text
// of the store and the bridge's file: what is read, what is refused and why, and that writing
// rules back reads as the same rules.
#include "durations.h"
#include "relay_rules.h"

#include <QTest>

using namespace tervalo;
using namespace tervalo::keeper;

// Each test hands text or numbers to the parsing and formatting functions and compares what comes
// back. Most are driven by tables: a slot ending in _data fills the rows, and its namesake then
// runs once for each row. Parsers are held to the value they give and to the reason they give on
// refusal. Formatters are held to their exact text, which in most tests is also read back and must
// give the value it came from. Durations and names are tested alone first and then again inside
// whole clauses. No slot depends on what another has left behind.
class TestRelayRules : public QObject
{
    Q_OBJECT
private slots:
    void durations_data();
    void durations();
    void durationsWrittenBack_data();
    void durationsWrittenBack();
    void leastPulse_data();
    void leastPulse();
    void names_data();
    void names();
    void rules_data();
    void rules();
    void refusedRules_data();
    void refusedRules();
    void addedClauses();
    void described();
};

void TestRelayRules::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms"); // -1: refused

    QTest::newRow("milliseconds") << "500ms" << 500;
    QTest::newRow("seconds") << "2s" << 2000;
    QTest::newRow("decimal seconds") << "1.5s" << 1500;
    QTest::newRow("a point first") << ".5s" << 500;
    QTest::newRow("minutes") << "2m" << 120000;
    QTest::newRow("hours") << "1h" << 3600000;
    QTest::newRow("a day") << "24h" << 86400000;
    QTest::newRow("capitals") << "2S" << 2000;
    // 0.0505 s is 50.5 ms, and the half goes up to 51; cutting it off would give 50.
    QTest::newRow("rounded to the millisecond") << "0.0505s" << 51;
    QTest::newRow("the shortest") << "50ms" << 50;
    QTest::newRow("shorter") << "49ms" << -1;
    // 24.001 h is 86403600 ms, which is 3600 ms over the longest accepted, 86400000.
    QTest::newRow("longer than a day") << "24.001h" << -1;
    QTest::newRow("no unit") << "2" << -1;
    QTest::newRow("no number") << "s" << -1;
    QTest::newRow("a point alone") << ".s" << -1;
    // A digit must follow the point, though none has to stand before it: ".5s" is read above.
    QTest::newRow("a point last") << "2.s" << -1;
    QTest::newRow("two points") << "1.2.3s" << -1;
    QTest::newRow("unknown unit") << "2d" << -1;
    QTest::newRow("two units") << "1h30m" << -1;
    QTest::newRow("negative") << "-2s" << -1;
    QTest::newRow("blank inside") << "2 s" << -1;
    QTest::newRow("exponent") << "1e3ms" << -1;
    // The digits amount to 2 s, so it is the length of the text that is refused, not its value.
    QTest::newRow("very long") << "00000000000000000002s" << -1;
    // Refused as a duration, although a group's dead time may be written "0" (see rules_data()).
    QTest::newRow("zero") << "0" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestRelayRules::durations()
{
    // QFETCH finds a column by the name of the variable, so a column renamed in the _data slot
    // must be renamed here too.
    QFETCH(QString, text);
    QFETCH(int, ms);
    QString why;
    const auto parsed = parseDuration(text, &why);
    QCOMPARE(parsed.value_or(-1), ms);
    // A refusal must come with a reason and a success with none. No row expects 0 ms, so ms >= 0
    // stands for "accepted".
    QCOMPARE(why.isEmpty(), ms >= 0);
    // Only the "49ms" row gets past this condition, and its message must name the accepted range.
    // For the other refusals it is enough that there is a reason.
    if (ms < 0 && text.startsWith(QLatin1Char('4')))
        QVERIFY2(why.contains(QLatin1String("50ms to 24h")), qPrintable(why));
}

void TestRelayRules::durationsWrittenBack_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("ms") << 50 << "50ms";
    QTest::newRow("s") << 2000 << "2s";
    QTest::newRow("decimals") << 1500 << "1.5s";
    QTest::newRow("ms beyond a second") << 1001 << "1.001s";
    QTest::newRow("m") << 600000 << "10m";
    // Not "1.5m": 90000 ms is no whole number of minutes and stays in seconds, while 600000 ms
    // above becomes "10m".
    QTest::newRow("90 s") << 90000 << "90s";
    QTest::newRow("h") << 7200000 << "2h";
    QTest::newRow("a day") << 86400000 << "24h";
}

void TestRelayRules::durationsWrittenBack()
{
    QFETCH(int, ms);
    QFETCH(QString, text);
    QCOMPARE(formatDuration(ms), text);
    // A text that cannot be read back gives -1, which no row has, so it shows up as a mismatch.
    QCOMPARE(parseDuration(formatDuration(ms)).value_or(-1), ms);
}

void TestRelayRules::leastPulse_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("answerMs");
    QTest::addColumn<bool>("all");
    QTest::addColumn<int>("least");

    QTest::newRow("ff") << "ff" << 200 << false << 0;
    // With no gap in the board's text the least is 10 ms; the next row gives 25 and gets 25. The
    // answer time of 200 ms plays no part in either.
    QTest::newRow("a0 frame gap") << "a0" << 200 << false << 10;
    QTest::newRow("a0 of its own gap") << "a0:8:25" << 200 << false << 25;
    // Four relays with a gap of 25 ms each: 4 * 25 = 100.
    QTest::newRow("a0 all, a frame a relay") << "a0:4:25" << 200 << true << 100;
    QTest::newRow("modbus answer time") << "modbus" << 500 << false << 500;
    QTest::newRow("modbus all, one write") << "modbus" << 500 << true << 500;
    // Four writes that may each take the whole answer time: 4 * 200 = 800. The modbus row above
    // stays at 500 for all relays because a single write is enough there.
    QTest::newRow("registers all, a write a relay") << "modbus-reg:1:4" << 200 << true << 800;
}

void TestRelayRules::leastPulse()
{
    QFETCH(QString, board);
    QFETCH(int, answerMs);
    QFETCH(bool, all);
    QFETCH(int, least);
    const auto parsed = board::parseBoard(board.toStdString());
    // A failed QVERIFY leaves the slot, so *parsed is not reached without a board.
    QVERIFY(parsed);
    QCOMPARE(leastPulseMs(*parsed, answerMs, all), least);
    // The limit itself must be accepted. No duration is shorter than 50 ms, so the rows with 0, 10
    // and 25 are tried at 50 instead.
    QVERIFY(!pulseFault(std::max(least, 50), *parsed, answerMs, all));
    // One millisecond less must be refused, for example 799 where the least is 800, and the
    // message must quote the least as formatDuration() writes it. Rows at 50 or below are left
    // out, since there the general minimum decides.
    if (least > 50) {
        const Fault refused = pulseFault(least - 1, *parsed, answerMs, all);
        QVERIFY(refused);
        QCOMPARE(refused->number, errc::PulseTooShort);
        QVERIFY2(QString::fromStdString(refused->description).contains(formatDuration(least)),
                 refused->description.c_str());
    }
}

void TestRelayRules::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usable");

    QTest::newRow("letters") << "pump" << true;
    QTest::newRow("with digits and signs") << "pump-2_a.b" << true;
    QTest::newRow("other scripts") << QString::fromUtf8("pompă") << true;
    QTest::newRow("greek") << QString::fromUtf8("αντλία") << true;
    QTest::newRow("thirty-two") << QString(32, QLatin1Char('a')) << true;
    // One character over the limit; the row before it sits exactly on it.
    QTest::newRow("thirty-three") << QString(33, QLatin1Char('a')) << false;
    QTest::newRow("a number") << "3" << false;
    QTest::newRow("begins with a digit") << "2pump" << false;
    QTest::newRow("a duration") << "2s" << false;
    QTest::newRow("begins with a dash (an option)") << "-pump" << false;
    QTest::newRow("all") << "all" << false;
    // Reserved words are matched whatever their case.
    QTest::newRow("ON in capitals") << "ON" << false;
    QTest::newRow("off") << "off" << false;
    QTest::newRow("pulse") << "pulse" << false;
    QTest::newRow("for") << "for" << false;
    QTest::newRow("group") << "group" << false;
    QTest::newRow("blank") << "my pump" << false;
    QTest::newRow("semicolon") << "a;b" << false;
    QTest::newRow("equals") << "a=b" << false;
    QTest::newRow("comma") << "a,b" << false;
    // The last character is the Arabic digit three: letters of other scripts are accepted above,
    // their digits are not.
    QTest::newRow("other digits") << QString::fromUtf8("a٣") << false;
    QTest::newRow("control") << "a\tb" << false;
    QTest::newRow("empty") << "" << false;
}

void TestRelayRules::names()
{
    QFETCH(QString, name);
    QFETCH(bool, usable);
    QCOMPARE(nameFault(name).isEmpty(), usable);
    // The same through a rule, which is read back as it was written.
    const auto parsed = parseRules(QStringLiteral("3 name=") + name);
    // parseRules() gives either the rules or a QString with the reason. Some names upset the
    // clause before they can be judged as names: "a;b" ends it at the semicolon, and "my pump"
    // leaves "pump" as a word of its own. These must be refused all the same.
    QCOMPARE(std::holds_alternative<RelayRules>(parsed), usable);
    if (usable) {
        const RelayRules rules = std::get<RelayRules>(parsed);
        // Names are looked up without regard to case, so the upper-case form must find relay 3
        // too, also in Greek.
        QCOMPARE(rules.relayNamed(name.toUpper()), std::optional<int>(3));
        QCOMPARE(std::get<RelayRules>(parseRules(formatRules(rules))), rules);
    }
}

void TestRelayRules::rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written"); // formatRules of what was read

    QTest::newRow("empty") << ""
                           << "";
    // Clauses with nothing in them are skipped, not refused.
    QTest::newRow("blanks") << "  ;  ; "
                            << "";
    QTest::newRow("a name") << "1 name=pump"
                            << "1 name=pump";
    QTest::newRow("everything")
        << "1 name=pump longest=10m pulse=2s; 3 name=door pulse=500ms; group 5,6 dead=500ms"
        << "1 name=pump longest=10m pulse=2s; 3 name=door pulse=500ms; group 5,6 dead=500ms";
    // Relays come out in rising order and groups after them; within a relay the order is name,
    // longest, pulse, and a group's members are sorted, so "6,5" becomes "5,6".
    QTest::newRow("any order, tabs, written in relay order")
        << "group 6,5\t;8 pulse=1s;  2   longest=1.5s name=fan"
        << "2 name=fan longest=1.5s; 8 pulse=1s; group 5,6";
    // Clauses for one relay are merged key by key: the second name replaces "pump", while the
    // longest on-time given in between stays.
    QTest::newRow("a later clause adds to a relay") << "1 name=pump; 1 longest=1m; 1 name=well"
                                                    << "1 name=well longest=1m";
    // A dead time of 0 is the same as none, so it is not written back.
    QTest::newRow("a dead time of none") << "group 1,2 dead=0"
                                         << "group 1,2";
    QTest::newRow("two groups") << "group 1,2,3; group 7,8 dead=1s"
                                << "group 1,2,3; group 7,8 dead=1s";
}

void TestRelayRules::rules()
{
    QFETCH(QString, text);
    QFETCH(QString, written);
    const auto parsed = parseRules(text);
    // Reports the parser's own reason and leaves the slot; std::get below would throw if the text
    // had been refused.
    if (const auto *why = std::get_if<QString>(&parsed))
        QFAIL(qPrintable(*why));
    const RelayRules &rules = std::get<RelayRules>(parsed);
    QCOMPARE(formatRules(rules), written);
    // The written form may differ from the text that was read, but it must mean the same rules.
    QCOMPARE(std::get<RelayRules>(parseRules(written)), rules);
    // What a holder tells its peers: the same without names, in ASCII.
    const QString told = formatRules(rules, false);
    // Names are the one part of the rules that can hold letters outside ASCII, which is why
    // leaving them out makes the text plain ASCII.
    QVERIFY(!told.contains(QLatin1String("name=")));
    for (const QChar c : told)
        QVERIFY(c.unicode() < 0x7f);
}

void TestRelayRules::refusedRules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("why"); // part of the message

    // The message counts clauses from 1 and quotes the one at fault. Relay 8 is accepted in
    // rules_data(), so 9 is the first number too high.
    QTest::newRow("relay 9") << "9 name=pump"
                             << "rule 1 ('9 name=pump'): a clause begins";
    QTest::newRow("relay 0") << "0 name=pump"
                             << "a clause begins with a relay";
    QTest::newRow("no rule") << "3"
                             << "relay 3 has no rule";
    QTest::newRow("unknown key") << "3 colour=red"
                                 << "'colour=red' is no rule of a relay";
    // A key without "=" is treated as one with an empty value, so the complaint is about the
    // name's length.
    QTest::newRow("a key without a value") << "3 name"
                                           << "a name has one character";
    // Names must differ by more than case. The later clause is blamed, and the message says which
    // relay holds the name.
    QTest::newRow("a name twice") << "1 name=pump; 2 name=PUMP"
                                  << "rule 2 ('2 name=PUMP'): the name 'PUMP' is relay 1's";
    QTest::newRow("a reserved name") << "1 name=all"
                                     << "'all' is a word of the command line";
    QTest::newRow("a longest on-time without a unit") << "1 longest=10"
                                                      << "longest: '10' is not a duration";
    QTest::newRow("a pulse too short") << "1 pulse=10ms"
                                       << "pulse: '10ms' is outside";
    QTest::newRow("a group of one") << "group 1"
                                    << "a group has two relays or more";
    QTest::newRow("a group without relays") << "group"
                                            << "a group names its relays";
    QTest::newRow("a relay twice in a group") << "group 1,1"
                                              << "relay 1 is named twice";
    QTest::newRow("a relay in two groups") << "group 1,2; group 2,3"
                                           << "relay 2 is in another group already";
    QTest::newRow("a group's relay 9") << "group 1,9"
                                       << "'9' is not a relay";
    // A dead time has an upper limit of its own, far below the 24h of other durations: 1s is
    // accepted in rules_data(), 6s is not.
    QTest::newRow("a dead time too long") << "group 1,2 dead=6s"
                                          << "the dead time: '6s' is outside";
    QTest::newRow("a group's unknown word") << "group 1,2 wait=1s"
                                            << "is no word of a group";
}

void TestRelayRules::refusedRules()
{
    QFETCH(QString, text);
    QFETCH(QString, why);
    const auto parsed = parseRules(text);
    QVERIFY(std::holds_alternative<QString>(parsed));
    QVERIFY2(std::get<QString>(parsed).contains(why), qPrintable(std::get<QString>(parsed)));
}

// A configuration file's lines, one by one: each adds, and one that is refused changes nothing.
void TestRelayRules::addedClauses()
{
    RelayRules rules;
    QVERIFY(addRules(rules, QStringLiteral("1 name=pump longest=10m")).isEmpty());
    QVERIFY(addRules(rules, QStringLiteral("group 1,2 dead=200ms")).isEmpty());
    const RelayRules before = rules;
    // The first clause would be fine alone, but the second takes relay 1's name. The whole line
    // must fail, so "fan" may not stay behind on relay 2.
    QVERIFY(!addRules(rules, QStringLiteral("2 name=fan; 3 name=pump")).isEmpty());
    QCOMPARE(rules, before);
    QCOMPARE(formatRules(rules), QStringLiteral("1 name=pump longest=10m; group 1,2 dead=200ms"));
    // True here with a longest on-time and a group in the rules; the last check of this test shows
    // that a name and a pulse alone do not need keeping.
    QVERIFY(rules.needsKeeping());
    QCOMPARE(rules.groupOf(2)->deadMs, 200);
    QVERIFY(!rules.groupOf(3));
    QCOMPARE(rules.names(), QStringList{QStringLiteral("pump")});
    QVERIFY(!std::get<RelayRules>(parseRules(QStringLiteral("1 name=a pulse=1s"))).needsKeeping());
}

void TestRelayRules::described()
{
    QCOMPARE(describeRules(RelayRules()), QStringLiteral("none"));
    // Relay 4 has only a name, so nothing follows it in the description, and the three members of
    // the group are joined as "5, 6 and 7".
    const auto parsed = parseRules(
        QStringLiteral("1 name=pump longest=10m pulse=2s; 4 name=door; group 5,6,7 dead=500ms"));
    QCOMPARE(describeRules(std::get<RelayRules>(parsed)),
             QStringLiteral("relay 1 (pump) at most 10m on, pulse 2s; relay 4 (door); relays 5, "
                            "6 and 7 interlocked, dead time 500ms"));
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRelayRules)
#include "tst_relay_rules.moc"
