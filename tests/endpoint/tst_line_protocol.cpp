// SPDX-License-Identifier: MIT
// The text protocol of a device's endpoint: every request form, every malformed one, answers
// and notices both ways.
#include "line_protocol.h"

#include <QtTest>

using namespace tervalo;
using namespace tervalo::endpoint;

// Pins down the text protocol by calling its parse and format functions directly, with no socket
// or device involved. Requests go through parseRequest, which gives either a Request variant or a
// RuntimeError; what comes back from a holder goes through parseReply, which gives an Answer, a
// Notice, a StateNotice, a RulesNotice or Unreadable. Where a formatter exists, its output is fed
// to the matching parser, so both ends of a connection are held to the same wording. The
// table-driven tests carry SwitchLine values in their columns, which is why the type is declared
// to Qt's metatype system here.
Q_DECLARE_METATYPE(tervalo::endpoint::SwitchLine)

class TestLineProtocol : public QObject
{
    Q_OBJECT
private slots:
    // QtTest pairs the slots by name: the one ending in _data fills a table, then its partner runs
    // once for each row. Renaming one without the other breaks the pair.
    void switchRequests_data();
    void switchRequests();
    void watchRequest();
    void malformed_data();
    void malformed();
    void requestRoundTrip();
    void timedRequests_data();
    void timedRequests();
    void rulesBothWays();
    void answers_data();
    void answers();
    void replies_data();
    void replies();
};

void TestLineProtocol::switchRequests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<SwitchLine>("expected");
    // Without bytes of its own, a line gets 255, the relay number and 1 or 0 for the state, so
    // "relay 3 on" becomes 255 3 1.
    QTest::newRow("relay on, shipped bytes")
        << QByteArray("relay 3 on") << SwitchLine{3, true, {255, 3, 1}};
    QTest::newRow("relay off, shipped bytes")
        << QByteArray("relay 8 off") << SwitchLine{8, false, {255, 8, 0}};
    // "all" is carried as relay 0, and its middle byte is 0 too.
    QTest::newRow("all on") << QByteArray("all on") << SwitchLine{0, true, {255, 0, 1}};
    QTest::newRow("all off") << QByteArray("all off") << SwitchLine{0, false, {255, 0, 0}};
    // Bytes given on the line replace the shipped ones, yet the middle one must still name the
    // relay: 170 2 85 is accepted for relay 2.
    QTest::newRow("own bytes") << QByteArray("relay 2 on 170 2 85")
                               << SwitchLine{2, true, {170, 2, 85}};
    QTest::newRow("all, own bytes")
        << QByteArray("all off 0 0 255") << SwitchLine{0, false, {0, 0, 255}};
    // One line feed, or a carriage return before it, may end the line; a carriage return elsewhere
    // is refused in malformed_data.
    QTest::newRow("line end") << QByteArray("relay 1 on\n") << SwitchLine{1, true, {255, 1, 1}};
    QTest::newRow("terminal line end")
        << QByteArray("relay 1 on\r\n") << SwitchLine{1, true, {255, 1, 1}};
    QTest::newRow("blanks and tabs")
        << QByteArray(" \trelay  5\ton  ") << SwitchLine{5, true, {255, 5, 1}};
    // A data byte may be padded to three digits, so 004 reads as 4. A relay number may not: "relay
    // 03" is among the malformed lines.
    QTest::newRow("leading zeros in a byte")
        << QByteArray("relay 4 off 255 004 000") << SwitchLine{4, false, {255, 4, 0}};
}

void TestLineProtocol::switchRequests()
{
    QFETCH(QByteArray, line);
    QFETCH(SwitchLine, expected);
    const auto parsed = parseRequest(line);
    // The message looks with get_if first, because std::get<RuntimeError> throws when the parse
    // succeeded.
    QVERIFY2(std::holds_alternative<Request>(parsed),
             std::get_if<RuntimeError>(&parsed) ? std::get<RuntimeError>(parsed).description.c_str()
                                                : "");
    const Request &request = std::get<Request>(parsed);
    // A line without "for" or "until" arrives as a bare SwitchLine; the timed forms arrive as a
    // LineRequest instead.
    QVERIFY(std::holds_alternative<SwitchLine>(request));
    QCOMPARE(std::get<SwitchLine>(request), expected);
}

void TestLineProtocol::watchRequest()
{
    for (const char *line : {"watch", "watch\n", "  watch\r\n"}) {
        const auto parsed = parseRequest(line);
        QVERIFY(std::holds_alternative<Request>(parsed));
        QVERIFY(std::holds_alternative<WatchRequest>(std::get<Request>(parsed)));
    }
}

void TestLineProtocol::malformed_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("blanks only") << QByteArray(" \t ");
    QTest::newRow("unknown word") << QByteArray("switch 3 on");
    // Words are matched with their case, so capitals are an unknown word.
    QTest::newRow("capitals") << QByteArray("RELAY 3 ON");
    QTest::newRow("relay 0") << QByteArray("relay 0 on");
    QTest::newRow("relay 9") << QByteArray("relay 9 on");
    QTest::newRow("relay 03") << QByteArray("relay 03 on");
    QTest::newRow("relay -1") << QByteArray("relay -1 on");
    QTest::newRow("relay word") << QByteArray("relay three on");
    QTest::newRow("no state") << QByteArray("relay 3");
    QTest::newRow("all without state") << QByteArray("all");
    QTest::newRow("unknown state") << QByteArray("relay 3 toggle");
    QTest::newRow("state 1") << QByteArray("relay 3 1");
    QTest::newRow("two bytes") << QByteArray("relay 3 on 255 3");
    QTest::newRow("four bytes") << QByteArray("relay 3 on 255 3 1 1");
    QTest::newRow("byte 256") << QByteArray("relay 3 on 256 3 1");
    QTest::newRow("negative byte") << QByteArray("relay 3 on -1 3 1");
    QTest::newRow("hex byte") << QByteArray("relay 3 on 0xff 3 1");
    // Refused for its length, not its value: 0255 would be 255, but a byte has at most three
    // digits.
    QTest::newRow("four digits") << QByteArray("relay 3 on 0255 3 1");
    QTest::newRow("decimal point") << QByteArray("relay 3 on 255 3 1.0");
    // The line names relay 3 while its bytes would address relay 5. Refusing it keeps the
    // indicators, which follow the relay named, in step with what is sent to the board.
    QTest::newRow("middle byte not the relay") << QByteArray("relay 3 on 255 5 1");
    QTest::newRow("all with a relay in the middle") << QByteArray("all on 255 3 1");
    QTest::newRow("watch with more") << QByteArray("watch all");
    QTest::newRow("two requests on a line") << QByteArray("relay 1 on relay 2 on");
    // The length is given because a plain C string would end at the NUL. The row would then test
    // "relay 1", which fails merely for its missing state. Seven characters, the NUL and " on"
    // make 11.
    QTest::newRow("NUL inside") << QByteArray("relay 1\0 on", 11);
    QTest::newRow("carriage return inside") << QByteArray("relay 1\r on");
    QTest::newRow("binary garbage") << QByteArray("\xff\x03\x01");
    QTest::newRow("UTF-8 text") << QByteArray("relay 1 \xc3\xaen");
    QTest::newRow("escape sequence") << QByteArray("\x1b[Arelay 1 on");
    // Trailing blanks are allowed in themselves, so the length is the sole reason for refusing
    // this one.
    QTest::newRow("overlong") << QByteArray("relay 1 on") + QByteArray(kMaxLineLength, ' ');
    QTest::newRow("cut off") << QByteArray("relay 1 o");
    QTest::newRow("for without seconds") << QByteArray("relay 1 on for");
    // The order is fixed: bytes first, then "for", then "until". This row and the next each swap
    // two of them.
    QTest::newRow("for before the bytes") << QByteArray("relay 1 on for 2 255 1 1");
    QTest::newRow("for after until") << QByteArray("relay 1 on until 5 for 2");
    QTest::newRow("for twice") << QByteArray("relay 1 on for 2 for 3");
    QTest::newRow("for alone") << QByteArray("for 2");
    QTest::newRow("seconds with a unit") << QByteArray("relay 1 on for 2s");
    // Seconds have at most three decimals, which is whole milliseconds; 2.0001 would have to be
    // rounded.
    QTest::newRow("four decimals") << QByteArray("relay 1 on for 2.0001");
    QTest::newRow("a point last") << QByteArray("relay 1 on for 2.");
    QTest::newRow("a point first") << QByteArray("relay 1 on for .5");
    QTest::newRow("negative seconds") << QByteArray("relay 1 on for -2");
    // One millisecond below the shortest time taken: 0.05, or 50 ms, is a good row in
    // timedRequests_data.
    QTest::newRow("shorter than 50 ms") << QByteArray("relay 1 on for 0.049");
    // One millisecond above the longest time taken, since 86400.000 is accepted there.
    QTest::newRow("longer than a day") << QByteArray("relay 1 on for 86400.001");
    QTest::newRow("six digits") << QByteArray("relay 1 on for 100000");
    QTest::newRow("for a watch") << QByteArray("watch for 2");
    QTest::newRow("rules with more") << QByteArray("rules 3");
}

void TestLineProtocol::malformed()
{
    QFETCH(QByteArray, line);
    const auto parsed = parseRequest(line);
    QVERIFY(std::holds_alternative<RuntimeError>(parsed));
    // Each malformed form gives the same number, 5 on the wire, so a peer can tell a bad request
    // from a device failure whatever the text says.
    QCOMPARE(std::get<RuntimeError>(parsed).number, errc::InvalidArgument);
    // The answer to it is one line the other side can read.
    const QByteArray answer = formatAnswer(std::get<RuntimeError>(parsed));
    // Ending in a line feed and holding exactly one means none sits inside the text, where it
    // would split the answer in two for the reader.
    QVERIFY(answer.startsWith("error 5 ") && answer.endsWith('\n') && answer.count('\n') == 1);
}

void TestLineProtocol::requestRoundTrip()
{
    // Relay 0 is included so that the "all" form makes the trip as well.
    for (int relay = 0; relay <= 8; ++relay) {
        for (const bool on : {true, false}) {
            // The first and last bytes differ from the shipped ones, so a formatter that dropped
            // the bytes would be caught: the parser would fill in 255 and the state. The middle
            // byte has to equal the relay or the parser refuses the line.
            const SwitchLine line{std::uint8_t(relay), on, {7, std::uint8_t(relay), 200}};
            const auto parsed = parseRequest(formatRequest(line));
            QVERIFY(std::holds_alternative<Request>(parsed));
            QCOMPARE(std::get<SwitchLine>(std::get<Request>(parsed)), line);
            // A notice is the request's text behind the word "switched", so the same SwitchLine
            // must come out of it.
            const auto notice = parseReply(formatNotice(line));
            QVERIFY(std::holds_alternative<Notice>(notice));
            QCOMPARE(std::get<Notice>(notice).line, line);
        }
    }
    // Even shipped bytes are written out in full, so the reader need not share the writer's
    // defaults.
    QCOMPARE(formatRequest(SwitchLine::shipped(3, true)), QByteArray("relay 3 on 255 3 1\n"));
    QCOMPARE(formatRequest(SwitchLine::shipped(0, false)), QByteArray("all off 255 0 0\n"));
    QCOMPARE(formatNotice(SwitchLine::shipped(3, true)),
             QByteArray("switched relay 3 on 255 3 1\n"));
}

void TestLineProtocol::timedRequests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<SwitchLine>("expected");
    QTest::addColumn<int>("forMs");
    // The -1 here, and in forMs, stands for an empty optional; value_or(-1) in the test maps it
    // the same way.
    QTest::addColumn<qint64>("until"); // -1: none
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("seconds") << QByteArray("relay 3 on for 2") << SwitchLine::shipped(3, true)
                             << 2000 << qint64(-1) << QByteArray("relay 3 on 255 3 1 for 2\n");
    QTest::newRow("decimals") << QByteArray("relay 3 off for 2.5") << SwitchLine::shipped(3, false)
                              << 2500 << qint64(-1) << QByteArray("relay 3 off 255 3 0 for 2.5\n");
    QTest::newRow("the shortest") << QByteArray("all on for 0.05") << SwitchLine::shipped(0, true)
                                  << 50 << qint64(-1) << QByteArray("all on 255 0 1 for 0.05\n");
    // Zeros at the end of the decimals are dropped when writing: 86400.000 is kept as 86400000 ms
    // and comes back as "86400".
    QTest::newRow("a day") << QByteArray("relay 1 on for 86400.000") << SwitchLine::shipped(1, true)
                           << 86400000 << qint64(-1)
                           << QByteArray("relay 1 on 255 1 1 for 86400\n");
    QTest::newRow("with bytes and a deadline")
        << QByteArray("relay 2 on 170 2 85 for 0.123 until 987654")
        << SwitchLine{2, true, {170, 2, 85}} << 123 << qint64(987654)
        << QByteArray("relay 2 on 170 2 85 for 0.123 until 987654\n");
    // A deadline needs no "for" beside it. Parsing takes even one as small as 12, since comparing
    // it with the clock is left to the holder.
    QTest::newRow("a deadline alone")
        << QByteArray("relay 4 on until 12") << SwitchLine::shipped(4, true) << -1 << qint64(12)
        << QByteArray("relay 4 on 255 4 1 until 12\n");
}

// A timed line reads with its seconds, and writing it back reads as the same request.
void TestLineProtocol::timedRequests()
{
    QFETCH(QByteArray, line);
    QFETCH(SwitchLine, expected);
    QFETCH(int, forMs);
    QFETCH(qint64, until);
    QFETCH(QByteArray, written);
    const auto parsed = parseRequest(line);
    // QFAIL leaves the function, so the std::get<Request> below is reached only with a parsed
    // request.
    if (const auto *error = std::get_if<RuntimeError>(&parsed))
        QFAIL(error->description.c_str());
    const auto *request = std::get_if<LineRequest>(&std::get<Request>(parsed));
    QVERIFY(request);
    QCOMPARE(request->line, expected);
    QCOMPARE(request->forMs.value_or(-1), forMs);
    QCOMPARE(request->until.value_or(-1), until);
    QCOMPARE(formatRequest(*request), written);
    // The written form has its bytes spelled out where the original may have relied on the
    // defaults; both must give equal requests.
    const auto again = parseRequest(written);
    QVERIFY(std::holds_alternative<Request>(again));
    QCOMPARE(std::get<LineRequest>(std::get<Request>(again)), *request);
}

// The holder's rules line: who keeps them and what they are, read back as written, whatever
// bytes an owner's name holds.
void TestLineProtocol::rulesBothWays()
{
    const auto parsed = parseRequest("rules\n");
    QVERIFY(std::holds_alternative<Request>(parsed));
    QVERIFY(std::holds_alternative<RulesRequest>(std::get<Request>(parsed)));
    QCOMPARE(formatRulesRequest(), QByteArray("rules\n"));

    // The owner ends at the first blank and the rest is the rules text, which may therefore hold
    // blanks, commas and semicolons itself.
    const QByteArray line = formatRules("tervalo-mqtt", "3 longest=10m; group 1,2 dead=500ms");
    QCOMPARE(line, QByteArray("rules tervalo-mqtt 3 longest=10m; group 1,2 dead=500ms\n"));
    const auto reply = parseReply(line);
    QVERIFY(std::holds_alternative<RulesNotice>(reply));
    QCOMPARE(std::get<RulesNotice>(reply).owner, QByteArray("tervalo-mqtt"));
    QCOMPARE(std::get<RulesNotice>(reply).rules, QByteArray("3 longest=10m; group 1,2 dead=500ms"));

    // A holder without rules still names its owner, and that reads as a notice with empty rules
    // rather than as unreadable.
    const auto none = parseReply(formatRules("tervalo", {}));
    QVERIFY(std::holds_alternative<RulesNotice>(none));
    QVERIFY(std::get<RulesNotice>(none).rules.isEmpty());
    const QByteArray odd = formatRules("my window\n\xc3\xa9", QByteArray(2000, 'x'));
    QCOMPARE(odd.count('\n'), 1);
    QVERIFY(odd.startsWith("rules my_window??? x"));
    // A rules line may be longer than other lines, up to eight times as long, and longer text is
    // cut so that the result still parses.
    QVERIFY(odd.size() <= 8 * kMaxLineLength);
    QVERIFY(std::holds_alternative<RulesNotice>(parseReply(odd)));
    QVERIFY(std::holds_alternative<Unreadable>(parseReply("rules ")));
}

void TestLineProtocol::answers_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("device lost") << 8018 << QByteArray("Port 5 (/dev/pts/3): the device was lost")
                                 << QByteArray(
                                        "error 8018 Port 5 (/dev/pts/3): the device was lost\n");
    // A line feed and a carriage return each turn into one blank, which keeps the answer on a
    // single line.
    QTest::newRow("line ends become blanks")
        << 8020 << QByteArray("one\ntwo\rthree") << QByteArray("error 8020 one two three\n");
    // With no text there is no blank after the number either.
    QTest::newRow("no text") << 51 << QByteArray() << QByteArray("error 51\n");
    // "error 8020 " takes 11 bytes and the line feed one, which leaves kMaxLineLength - 12 for the
    // text. The cut answer is exactly as long as a line may be.
    QTest::newRow("overlong text is cut")
        << 8020 << QByteArray(300, 'x')
        << QByteArray("error 8020 ") + QByteArray(kMaxLineLength - 12, 'x') + '\n';
}

void TestLineProtocol::answers()
{
    QFETCH(int, number);
    QFETCH(QByteArray, description);
    QFETCH(QByteArray, expected);
    const QByteArray answer = formatAnswer(RuntimeError{number, description.toStdString()});
    QCOMPARE(answer, expected);
    QVERIFY(answer.size() <= kMaxLineLength);
    const auto reply = parseReply(answer);
    QVERIFY(std::holds_alternative<Answer>(reply));
    // An Answer without a result means "ok"; a failure carries its RuntimeError there.
    QVERIFY(std::get<Answer>(reply).result.has_value());
    QCOMPARE(std::get<Answer>(reply).result->number, number);
    QCOMPARE(formatAnswer(std::nullopt), QByteArray("ok\n"));
}

void TestLineProtocol::replies_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("kind");
    QTest::newRow("ok") << QByteArray("ok\n") << "answer";
    QTest::newRow("ok, terminal line end") << QByteArray("ok\r\n") << "answer";
    QTest::newRow("error") << QByteArray("error 8010 busy") << "answer";
    QTest::newRow("notice") << QByteArray("switched all on 255 0 1") << "notice";
    QTest::newRow("error without number") << QByteArray("error busy") << "unreadable";
    // Twelve digits do not fit the int that holds the number, so the line is refused instead of
    // giving a wrong number.
    QTest::newRow("error number too long") << QByteArray("error 123456789012 x") << "unreadable";
    QTest::newRow("notice of nonsense") << QByteArray("switched relay 9 on") << "unreadable";
    // "watch" is a valid request, but it switches nothing, so it cannot follow "switched".
    QTest::newRow("notice of watch") << QByteArray("switched watch") << "unreadable";
    QTest::newRow("anything else") << QByteArray("okay") << "unreadable";
    // One word for each of eight relays, in order. A closing "read" marks states read from the
    // board, and it counts only after the eighth word.
    QTest::newRow("state") << QByteArray("state on off unknown off off off off on") << "state";
    QTest::newRow("state read from the board")
        << QByteArray("state on off off off off off off on read\n") << "state read";
    QTest::newRow("state with read in the middle")
        << QByteArray("state on read off off off off off off") << "unreadable";
    QTest::newRow("state with a ninth word")
        << QByteArray("state on off off off off off off on off") << "unreadable";
    // A smaller board still sends eight words, with "absent" for the relays it does not have.
    QTest::newRow("state of a four-relay board")
        << QByteArray("state on off unknown off absent absent absent absent") << "state";
    QTest::newRow("state of a one-relay board, read")
        << QByteArray("state on absent absent absent absent absent absent absent read")
        << "state read";
}

void TestLineProtocol::replies()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, kind);
    const auto reply = parseReply(line);
    const auto *state = std::get_if<StateNotice>(&reply);
    // A RulesNotice would count as "unreadable" here; rulesBothWays covers that kind.
    const QString got = std::holds_alternative<Answer>(reply)   ? "answer"
                        : std::holds_alternative<Notice>(reply) ? "notice"
                        : state ? (state->read ? "state read" : "state")
                                : "unreadable";
    QCOMPARE(got, kind);
    if (state) { // written back for a board of as many relays, it reads the same
        // The relay count is taken from the line itself: four times "absent" leaves 8 - 4 = 4
        // relays, and formatState must then write those four words again.
        const int relays = 8 - int(line.count("absent"));
        QCOMPARE(formatState(state->states, state->read, relays),
                 line.endsWith('\n') ? line : line + '\n');
    }
}

// No application object is created, which suffices while the tests call plain functions; a test
// that needs an event loop would need another main macro.
QTEST_APPLESS_MAIN(TestLineProtocol)
#include "tst_line_protocol.moc"
