// SPDX-License-Identifier: MIT
// The frames of each board kind, against published Modbus vectors, and the answer parser
// against every malformed answer a board or an adapter can send.
#include "board_kind.h"

#include <QTest>

#include <algorithm>

using namespace tervalo::board;

namespace {

// Takes hex in either case with blanks between the bytes, so frames can be written as they are
// usually printed. Converting each raw char into a Frame element keeps the bit pattern, so A0 or
// FF stays the same byte even where char is signed.
Frame bytes(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
    return Frame(raw.begin(), raw.end());
}

// Gives lower-case pairs parted by one blank. Expected values typed as QByteArray, as in
// switchFramesPerKind_data, must use that same form, since they are compared as text and "A0 03"
// would not equal "a0 03".
QByteArray hexOf(const Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()))
        .toHex(' ');
}

// Puts frames back to back, the way an echo and the answer after it can lie in one receive buffer.
Frame joined(std::initializer_list<Frame> parts)
{
    Frame all;
    for (const Frame &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

// addColumn and QFETCH carry values through QMetaType, so types used as table columns are
// registered here. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Frame)
Q_DECLARE_METATYPE(Answer::Status)

class TestBoardKind : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in order of declaration. A slot ending in _data is not a test
    // itself: it fills the table for the slot of the same name, which then runs once per row.
    // Rename both together, or QFETCH finds no data.
    void parsesBoardNames_data();
    void parsesBoardNames();
    void storedTexts_data();
    void storedTexts();
    void a0FramesCarryTheirChecksum_data();
    void a0FramesCarryTheirChecksum();
    void modbusFramesMatchPublishedVectors_data();
    void modbusFramesMatchPublishedVectors();
    void switchFramesPerKind_data();
    void switchFramesPerKind();
    void readsAnswers_data();
    void readsAnswers();
    void answerThatBeginsLikeItsRequestIsNotTakenForAnEcho();
    void proposesKindByAdapter();
};

// The name column is the canonical form that boardName must give back: lower case, trimmed, with
// trailing parts left out when they equal the default. For rows with valid set to false the test
// returns before it fetches kind, address, name and relays, so the values there are mere fillers.
void TestBoardKind::parsesBoardNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("relays");
    QTest::newRow("ff") << "ff" << true << int(Kind::Ff) << 1 << "ff" << 8;
    QTest::newRow("a0 any case, blanks") << " A0 " << true << int(Kind::A0) << 1 << "a0" << 8;
    QTest::newRow("modbus") << "modbus" << true << int(Kind::Modbus) << 1 << "modbus" << 8;
    QTest::newRow("modbus:1 reads as modbus")
        << "modbus:1" << true << int(Kind::Modbus) << 1 << "modbus" << 8;
    QTest::newRow("modbus:247") << "Modbus:247" << true << int(Kind::Modbus) << 247 << "modbus:247"
                                << 8;
    QTest::newRow("address 0 is broadcast") << "modbus:0" << false << 0 << 0 << "" << 8;
    QTest::newRow("address 248 reserved") << "modbus:248" << false << 0 << 0 << "" << 8;
    // The number does not fit 32 bits; it must be refused as out of range, not wrapped or cut into
    // some other address.
    QTest::newRow("address beyond 32 bits") << "modbus:99999999999" << false << 0 << 0 << "" << 8;
    QTest::newRow("sign") << "modbus:+3" << false << 0 << 0 << "" << 8;
    QTest::newRow("empty address") << "modbus:" << false << 0 << 0 << "" << 8;
    QTest::newRow("trailing text") << "modbus:3x" << false << 0 << 0 << "" << 8;
    QTest::newRow("unknown kind") << "fe" << false << 0 << 0 << "" << 8;
    QTest::newRow("empty") << "" << false << 0 << 0 << "" << 8;
    QTest::newRow("ff:4") << "ff:4" << true << int(Kind::Ff) << 1 << "ff:4" << 4;
    QTest::newRow("a0:1") << "A0:1" << true << int(Kind::A0) << 1 << "a0:1" << 1;
    QTest::newRow("a0:8 reads as a0") << "a0:8" << true << int(Kind::A0) << 1 << "a0" << 8;
    // Address 1 is the default but stays in the name here: the relay count is the second part, and
    // "modbus:4" would mean address 4.
    QTest::newRow("modbus:1:4") << "modbus:1:4" << true << int(Kind::Modbus) << 1 << "modbus:1:4"
                                << 4;
    QTest::newRow("modbus:17:2") << "modbus:17:2" << true << int(Kind::Modbus) << 17
                                 << "modbus:17:2" << 2;
    // Eight relays is the default, so that part is dropped while the address stays.
    QTest::newRow("modbus:3:8 reads as modbus:3")
        << "modbus:3:8" << true << int(Kind::Modbus) << 3 << "modbus:3" << 8;
    QTest::newRow("modbus-reg") << "Modbus-Reg" << true << int(Kind::Registers) << 1 << "modbus-reg"
                                << 8;
    QTest::newRow("modbus-reg:2:4")
        << "modbus-reg:2:4" << true << int(Kind::Registers) << 2 << "modbus-reg:2:4" << 4;
    // The same rule of position: the count of 8 is written out because the gap follows it. With a
    // gap of 10, as in the next row, the gap is left out as the default.
    QTest::newRow("a0:8:20, a frame gap")
        << "a0:8:20" << true << int(Kind::A0) << 1 << "a0:8:20" << 8;
    QTest::newRow("a0:4:10 reads as a0:4")
        << "a0:4:10" << true << int(Kind::A0) << 1 << "a0:4" << 4;
    QTest::newRow("a0 gap past 1000 ms") << "a0:8:1001" << false << 0 << 0 << "" << 0;
    QTest::newRow("no relays") << "a0:0" << false << 0 << 0 << "" << 0;
    QTest::newRow("sixteen relays") << "modbus:1:16" << false << 0 << 0 << "" << 0;
    QTest::newRow("empty relays") << "modbus:1:" << false << 0 << 0 << "" << 0;
    QTest::newRow("a third part") << "modbus:1:4:2" << false << 0 << 0 << "" << 0;
    // An ff board has no address, so its name takes a relay count and nothing more.
    QTest::newRow("ff with two parts") << "ff:1:4" << false << 0 << 0 << "" << 0;
    QTest::newRow("modbus-registers") << "modbus-registers" << false << 0 << 0 << "" << 0;
}

void TestBoardKind::parsesBoardNames()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // Receives the reason for a refusal. A refused name must leave a text here, because
    // storedBoard's warning quotes that reason to the user.
    std::string why;
    const auto board = parseBoard(text.toStdString(), &why);
    QCOMPARE(board.has_value(), valid);
    // A refused name holds no board, so the function must leave before *board is read below.
    if (!valid) {
        QVERIFY(!why.empty());
        return;
    }
    QFETCH(int, kind);
    QFETCH(int, address);
    QFETCH(QString, name);
    QFETCH(int, relays);
    QCOMPARE(int(board->kind), kind);
    QCOMPARE(int(board->address), address);
    QCOMPARE(int(board->relays), relays);
    QCOMPARE(QString::fromStdString(boardName(*board)), name);
    // Round trip: the canonical name must parse to an equal board. "modbus:3:8" gives "modbus:3",
    // which has to mean address 3 with 8 relays again, otherwise a name written out and read back
    // would change the board.
    QCOMPARE(parseBoard(boardName(*board)), board);
}

void TestBoardKind::a0FramesCarryTheirChecksum_data()
{
    QTest::addColumn<int>("relay");
    QTest::addColumn<bool>("on");
    QTest::addColumn<Frame>("frame");
    // The last byte is the sum of the three before it. Relay 8 on gives A0 + 08 + 01 = A9, the
    // highest sum for eight relays, so the cast to one byte loses nothing.
    for (int relay = 1; relay <= kRelays; ++relay) {
        for (const bool on : {true, false}) {
            const int state = on ? 1 : 0;
            QTest::addRow("relay %d %s", relay, on ? "on" : "off")
                << relay << on
                << Frame{0xA0, std::uint8_t(relay), std::uint8_t(state),
                         std::uint8_t(0xA0 + relay + state)};
        }
    }
    // The frames printed on the boards' own sheets.
    QTest::newRow("sheet: relay 1 on") << 1 << true << bytes("A0 01 01 A2");
    // Written out as literal bytes, these rows do not depend on the sum computed in the loop, so
    // an error made both there and in a0Frame would still show.
    QTest::newRow("sheet: relay 1 off") << 1 << false << bytes("A0 01 00 A1");
    QTest::newRow("sheet: relay 8 on") << 8 << true << bytes("A0 08 01 A9");
}

void TestBoardKind::a0FramesCarryTheirChecksum()
{
    QFETCH(int, relay);
    QFETCH(bool, on);
    QFETCH(Frame, frame);
    // The result is copied through its iterators into a Frame, the type hexOf takes.
    const auto got = a0Frame(std::uint8_t(relay), on);
    QCOMPARE(hexOf(Frame(got.begin(), got.end())), hexOf(frame));
}

// Each row compares a whole frame, CRC included. The CRC goes out low byte first, while addresses,
// counts and values go high byte first. Coils are numbered from 1 in the guides but from 0 on the
// wire: coil 173 is sent as 0xAC, which is 172.
void TestBoardKind::modbusFramesMatchPublishedVectors_data()
{
    QTest::addColumn<Frame>("built");
    QTest::addColumn<Frame>("published");
    // The examples of the Modbus serial line guides: slave 17 (0x11).
    QTest::newRow("05 coil 173 on")
        << writeCoil(0x11, 0xAC, true) << bytes("11 05 00 AC FF 00 4E 8B");
    // Coil 20 is sent as 0x13 (19), and the count of 37 as 0x25.
    QTest::newRow("01 read 37 coils from 20")
        << readCoils(0x11, 0x13, 0x25) << bytes("11 01 00 13 00 25 0E 84");
    // Coils fill each byte from the lowest bit. The first eight set bits 0, 2, 3, 6 and 7, which
    // is CD; the last two give 01, with the unused upper bits at zero. Ten coils therefore need a
    // byte count of 02.
    const bool tenCoils[] = {true, false, true, true, false, false, true, true, true, false};
    QTest::newRow("0F ten coils from 20")
        << writeCoils(0x11, 0x13, tenCoils) << bytes("11 0F 00 13 00 0A 02 CD 01 BF 0B");
    QTest::newRow("05 relay 1 on, address 1")
        << writeCoil(1, 0, true) << bytes("01 05 00 00 FF 00 8C 3A");
    QTest::newRow("05 relay 1 off, address 1")
        << writeCoil(1, 0, false) << bytes("01 05 00 00 00 00 CD CA");
    // The register boards' sheets: relay 1 on, and read relays 1 to 8.
    QTest::newRow("06 register 1 = 0x0100")
        << writeRegister(1, 1, 0x0100) << bytes("01 06 00 01 01 00 D9 9A");
    // Relay 1 is register 1 here, without the shift by one that coils have.
    QTest::newRow("03 read 8 registers from 1")
        << readRegisters(1, 1, 8) << bytes("01 03 00 01 00 08 15 CC");
}

void TestBoardKind::modbusFramesMatchPublishedVectors()
{
    QFETCH(Frame, built);
    QFETCH(Frame, published);
    QCOMPARE(hexOf(built), hexOf(published));
}

// Relay 0 stands for all relays of the board, and an empty frames column means that nothing may be
// sent. Each row names the board as a user would write it, so the relay count in the name decides
// which relays exist.
void TestBoardKind::switchFramesPerKind_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<int>("relay");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QByteArray>("frames"); // hex, frames separated by '|'
    // These bytes come from the last argument of switchFrames, which the test fills with fe, the
    // relay number and 07. The other kinds build their own frames and ignore it.
    QTest::newRow("ff: the operator's own bytes") << "ff" << 3 << true << QByteArray("fe 03 07");
    QTest::newRow("a0 relay 3 off") << "a0" << 3 << false << QByteArray("a0 03 00 a3");
    // The a0 frames address one relay each, so switching all of them takes one frame per relay, in
    // ascending order.
    QTest::newRow("a0 all on: eight frames")
        << "a0" << 0 << true
        << QByteArray("a0 01 01 a2|a0 02 01 a3|a0 03 01 a4|a0 04 01 a5|a0 05 01 a6|a0 06 01 a7|"
                      "a0 07 01 a8|a0 08 01 a9");
    QTest::newRow("modbus relay 2 on") << "modbus" << 2 << true << hexOf(writeCoil(1, 1, true));
    // The expected bytes lack the CRC, and switchFramesPerKind picks this row out by the board
    // text "modbus:5". Another row with that same text would be judged the same way: one frame,
    // CRC checked apart.
    QTest::newRow("modbus:5 all off: one 0F")
        << "modbus:5" << 0 << false << hexOf(bytes("05 0F 00 00 00 08 01 00"));
    QTest::newRow("relay 9: nothing") << "a0" << 9 << true << QByteArray();
    QTest::newRow("a0:3 all off: three frames")
        << "a0:3" << 0 << false << QByteArray("a0 01 00 a1|a0 02 00 a2|a0 03 00 a3");
    QTest::newRow("a0:3 relay 4: absent") << "a0:3" << 4 << true << QByteArray();
    // Relay 0 on an ff board still yields a single frame, the given bytes with 00 in the relay
    // place, whatever the relay count.
    QTest::newRow("ff:4 all: the line") << "ff:4" << 0 << false << QByteArray("fe 00 07");
    QTest::newRow("ff:4 relay 5: absent") << "ff:4" << 5 << true << QByteArray();
    // Four coils on are the four lowest bits, 0F, in one data byte; the coil count 00 04 follows
    // the board's relays, not the usual eight.
    QTest::newRow("modbus:1:4 all on: one 0F of four coils")
        << "modbus:1:4" << 0 << true << hexOf(bytes("01 0F 00 00 00 04 01 0F 7E 92"));
    QTest::newRow("modbus:1:4 relay 5: absent") << "modbus:1:4" << 5 << true << QByteArray();
    // Even with a single relay, "all" goes out as function 0F and not as 05. The expected frame is
    // built with an array of one because writeCoils takes its count from the range.
    QTest::newRow("modbus:1:1 all off")
        << "modbus:1:1" << 0 << false << hexOf(writeCoils(1, 0, std::array<bool, 1>{false}));
    QTest::newRow("modbus-reg relay 2 on: 06 0x0100")
        << "modbus-reg" << 2 << true << QByteArray("01 06 00 02 01 00 29 9a");
    // The command word carries the state in its high byte: 0x0100 switches on, 0x0200 off. Zero is
    // not used for off.
    QTest::newRow("modbus-reg relay 8 off: 06 0x0200")
        << "modbus-reg" << 8 << false << hexOf(writeRegister(1, 8, 0x0200));
    QTest::newRow("modbus-reg:1:2 all on: a write per relay, never register 0")
        << "modbus-reg:1:2" << 0 << true
        << QByteArray("01 06 00 01 01 00 d9 9a|01 06 00 02 01 00 29 9a");
    QTest::newRow("modbus-reg:1:4 relay 5: absent")
        << "modbus-reg:1:4" << 5 << true << QByteArray();
}

void TestBoardKind::switchFramesPerKind()
{
    QFETCH(QString, board);
    QFETCH(int, relay);
    QFETCH(bool, on);
    QFETCH(QByteArray, frames);
    // The parsed board is dereferenced without a check, so each row must hold a name that
    // parseBoard accepts.
    const auto frameList = switchFrames(*parseBoard(board.toStdString()), std::uint8_t(relay), on,
                                        {0xfe, std::uint8_t(relay), 0x07});
    QByteArrayList got;
    for (const Frame &frame : frameList)
        got << hexOf(frame);
    if (board == QLatin1String("modbus:5")) {
        // The expected text holds the frame without its CRC: check the CRC apart.
        QCOMPARE(frameList.size(), std::size_t(1));
        const Frame &frame = frameList.front();
        QCOMPARE(hexOf(Frame(frame.begin(), frame.end() - 2)), frames);
        // The CRC covers all bytes but the last two, which hold it low byte first.
        const std::uint16_t crc = crc16(std::span(frame).first(frame.size() - 2));
        QCOMPARE(frame[frame.size() - 2], std::uint8_t(crc & 0xff));
        QCOMPARE(frame.back(), std::uint8_t(crc >> 8));
        return;
    }
    QCOMPARE(got.join('|'), frames);
}

// The used column counts the bytes taken from the start of the buffer, a leading echo included.
// The expectEcho column matters for functions 05 and 06, whose normal answer is the request
// repeated, so that one copy could be either. For 0F, 01 and 03 the answer differs from the
// request, and the rows show an echo found with expectEcho false.
void TestBoardKind::readsAnswers_data()
{
    QTest::addColumn<Frame>("request");
    QTest::addColumn<Frame>("received");
    QTest::addColumn<bool>("expectEcho");
    QTest::addColumn<Answer::Status>("status");
    QTest::addColumn<int>("used");
    QTest::addColumn<bool>("echoed");

    const Frame on1 = writeCoil(1, 0, true);
    const Frame all = bytes("11 0F 00 13 00 0A 02 CD 01 BF 0B");
    // The answer to 0F repeats address, function, start and count, then carries a CRC of its own;
    // byte count and coil data are not sent back.
    const Frame allAnswer = bytes("11 0F 00 13 00 0A 26 99");
    const Frame read = readCoils(0x11, 0x13, 0x25);
    // 37 coils need five data bytes, so the answer has 3 + 5 + 2 = 10 bytes.
    const Frame readAnswer = bytes("11 01 05 CD 6B B2 0E 1B 45 E6");
    // Takes its argument by value, as the two helpers below do, so the shared frames stay
    // unchanged. It lets rows hold wrong content under a right CRC, which gets past the CRC check
    // to the check that is meant.
    auto withCrc = [](Frame frame) {
        const std::uint16_t crc = crc16(frame);
        frame.push_back(std::uint8_t(crc & 0xff));
        frame.push_back(std::uint8_t(crc >> 8));
        return frame;
    };
    // Imitates a read that ended in the middle of a frame.
    auto cut = [](Frame frame, std::size_t keep) {
        frame.resize(keep);
        return frame;
    };
    // Alters only the last CRC byte; XOR with a mask that is not zero is sure to change it.
    auto flipped = [](Frame frame) {
        frame.back() ^= 0x5a;
        return frame;
    };
    using S = Answer::Status;

    QTest::newRow("05 answered by its repeat") << on1 << on1 << false << S::Ok << 8 << false;
    QTest::newRow("nothing yet") << on1 << Frame{} << false << S::Incomplete << 0 << false;
    QTest::newRow("05 short answer") << on1 << cut(on1, 7) << false << S::Incomplete << 0 << false;
    // Address, function and CRC are right, but the value says off where on was asked for: a sound
    // frame that does not confirm the request.
    QTest::newRow("05 answer with other value")
        << on1 << writeCoil(1, 0, false) << false << S::Malformed << 8 << false;
    QTest::newRow("05 answer for another coil")
        << on1 << writeCoil(1, 1, true) << false << S::Malformed << 8 << false;
    QTest::newRow("05 wrong CRC") << on1 << flipped(on1) << false << S::BadCrc << 8 << false;
    QTest::newRow("05 from another address")
        << on1 << writeCoil(2, 0, true) << false << S::OtherAddress << 8 << false;
    // An exception returns the function with its top bit set, 05 becoming 85, then one code byte:
    // 3 + 2 CRC bytes make 5.
    QTest::newRow("05 exception 02")
        << on1 << withCrc({0x01, 0x85, 0x02}) << false << S::Exception << 5 << false;
    QTest::newRow("05 exception with wrong CRC")
        << on1 << flipped(withCrc({0x01, 0x85, 0x02})) << false << S::BadCrc << 5 << false;
    QTest::newRow("05 echo, then answer")
        << on1 << joined({on1, on1}) << true << S::Ok << 16 << true;
    // Eight bytes of echo and three of the answer: the echo is already reported, yet the status
    // stays Incomplete until the rest arrives.
    QTest::newRow("05 echo, answer still coming")
        << on1 << joined({on1, cut(on1, 3)}) << true << S::Incomplete << 0 << true;
    QTest::newRow("unknown function")
        << on1 << withCrc({0x01, 0x2B, 0x00}) << false << S::Malformed << 5 << false;
    QTest::newRow("0F answer") << all << allAnswer << false << S::Ok << 8 << false;
    // 11 bytes of echo and 8 of answer make 19 used.
    QTest::newRow("0F echo, then answer")
        << all << joined({all, allAnswer}) << false << S::Ok << 19 << true;
    // A full repeat of a 0F request cannot be its answer, so the parser goes on waiting even
    // though a complete frame with a right CRC is there.
    QTest::newRow("0F echo alone") << all << all << false << S::Incomplete << 0 << true;
    QTest::newRow("0F answer for another count")
        << all << withCrc(bytes("11 0F 00 13 00 09")) << false << S::Malformed << 8 << false;
    QTest::newRow("01 answer") << read << readAnswer << false << S::Ok << 10 << false;
    // Four data bytes cannot hold 37 coils. The frame is complete by its own byte count, 3 + 4 + 2
    // = 9, so this is Malformed and not Incomplete.
    QTest::newRow("01 answer with wrong byte count")
        << read << withCrc(bytes("11 01 04 CD 6B B2 0E")) << false << S::Malformed << 9 << false;
    QTest::newRow("01 answer cut")
        << read << cut(readAnswer, 9) << false << S::Incomplete << 0 << false;
    QTest::newRow("01 exception") << read << withCrc({0x11, 0x81, 0x04}) << false << S::Exception
                                  << 5 << false;
    // A register board: 06 answered by its repeat, 03 with two bytes per register.
    const Frame reg2 = writeRegister(1, 2, 0x0100);
    const Frame readRegs = readRegisters(1, 1, 4);
    // Four registers of two bytes each give the byte count 08 and a length of 3 + 8 + 2 = 13.
    // Their values are 1, 0, 1 and 0x0100.
    const Frame regsAnswer = withCrc(bytes("01 03 08 00 01 00 00 00 01 01 00"));
    QTest::newRow("06 answered by its repeat") << reg2 << reg2 << false << S::Ok << 8 << false;
    QTest::newRow("06 echo, then answer")
        << reg2 << joined({reg2, reg2}) << true << S::Ok << 16 << true;
    QTest::newRow("06 answer for another register")
        << reg2 << writeRegister(1, 3, 0x0100) << false << S::Malformed << 8 << false;
    QTest::newRow("03 answer") << readRegs << regsAnswer << false << S::Ok << 13 << false;
    QTest::newRow("03 echo, then answer")
        << readRegs << joined({readRegs, regsAnswer}) << false << S::Ok << 21 << true;
    QTest::newRow("03 answer with wrong byte count")
        << readRegs << withCrc(bytes("01 03 04 00 01 00 00")) << false << S::Malformed << 9
        << false;
    QTest::newRow("03 exception 02 (fewer registers)")
        << readRegs << withCrc({0x01, 0x83, 0x02}) << false << S::Exception << 5 << false;
}

void TestBoardKind::readsAnswers()
{
    QFETCH(Frame, request);
    QFETCH(Frame, received);
    QFETCH(bool, expectEcho);
    QFETCH(Answer::Status, status);
    QFETCH(int, used);
    QFETCH(bool, echoed);
    const Answer answer = parseAnswer(request, received, expectEcho);
    QCOMPARE(answer.status, status);
    // While more bytes are awaited, used is not compared. The echo flag is compared in that state
    // only for rows that expect it to be set.
    if (status != Answer::Status::Incomplete)
        QCOMPARE(int(answer.used), used);
    if (status != Answer::Status::Incomplete || echoed)
        QCOMPARE(answer.echoed, echoed);
    // The code is the third byte of the answer. Reading it at index 2 of the buffer works because
    // no exception row has an echo in front.
    if (status == Answer::Status::Exception)
        QCOMPARE(int(answer.exception), int(received[2]));
    // Byte 1 of the request is the function. The coil list must have the 37 entries asked for, not
    // the 40 bits received: the three padding bits are dropped.
    if (status == Answer::Status::Ok && request[1] == 0x01) {
        // 37 coils from 20: CD 6B B2 0E 1B, first coil in the lowest bit.
        QCOMPARE(answer.coils.size(), std::size_t(0x25));
        // CD is 1100 1101; read from the lowest bit up, it gives these eight states.
        const std::vector<bool> first8{true, false, true, true, false, false, true, true};
        QVERIFY(std::equal(first8.begin(), first8.end(), answer.coils.begin()));
        QCOMPARE(bool(answer.coils[36]), true); // 1B: bit 4 of the fifth byte
        // Coils 35 and 34 are bits 3 and 2 of the same byte, 1B = 0001 1011: one set, one clear.
        QCOMPARE(bool(answer.coils[35]), true);
        QCOMPARE(bool(answer.coils[34]), false);
    }
    if (status == Answer::Status::Ok && request[1] == 0x03) {
        // 1 is on; anything else (0x0100 is a command word, not a state) is not.
        QCOMPARE(answer.coils, (std::vector<bool>{true, false, true, false}));
    }
}

void TestBoardKind::answerThatBeginsLikeItsRequestIsNotTakenForAnEcho()
{
    // The answer to a write of several coils begins with the request's first six bytes: for
    // every address and both states, the whole answer is taken, never waited on as an echo.
    for (int address = 1; address <= kHighestAddress; ++address) {
        for (const bool on : {true, false}) {
            // Relay 0 on a Modbus board gives a single 0F frame. It is copied into a value because
            // the list it comes from is a temporary.
            const Frame request =
                switchFrames(Board{Kind::Modbus, std::uint8_t(address)}, 0, on, {}).front();
            // After the six shared bytes the request has its byte count and coil data, while the
            // answer has its CRC. That CRC changes with the address, hence the run through all of
            // them.
            Frame answer(request.begin(), request.begin() + 6);
            const std::uint16_t crc = crc16(answer);
            answer.push_back(std::uint8_t(crc & 0xff));
            answer.push_back(std::uint8_t(crc >> 8));
            const Answer got = parseAnswer(request, answer);
            // QVERIFY2 is used so that a failure names the address and the state, which the loops
            // would otherwise hide.
            QVERIFY2(got.status == Answer::Status::Ok,
                     qPrintable(QStringLiteral("address %1 %2").arg(address).arg(on)));
            QCOMPARE(got.used, std::size_t(8));
        }
    }
}

// Both numbers of the pair count: 0x1a86 leads to a proposal with 0x7523 but to none with 0x55d4.
// An adapter that is not known gives an empty result, not a default kind.
void TestBoardKind::proposesKindByAdapter()
{
    QCOMPARE(proposedKind(0x1a86, 0x7523), std::optional(Kind::A0));
    QCOMPARE(proposedKind(0x0403, 0x6001), std::optional(Kind::Ff));
    QCOMPARE(proposedKind(0x0403, 0x6015), std::optional(Kind::Ff));
    QCOMPARE(proposedKind(0x1a86, 0x55d4), std::nullopt); // another CH34x: no guess
    QCOMPARE(proposedKind(0x10c4, 0xea60), std::nullopt);
}

// The same text is read once as a board kind and once as an answer time, so a row gives both
// results. What cannot be used falls back to an ff board or to 500 ms, and the quote keeps the
// text as stored, capitals included.
void TestBoardKind::storedTexts_data()
{
    QTest::addColumn<QString>("text");    // as the store holds it
    QTest::addColumn<QString>("board");   // what storedBoard gives, by name
    QTest::addColumn<int>("answerMs");    // what storedAnswerTime gives
    QTest::addColumn<QString>("quoted");  // as a warning quotes it
    QTest::addColumn<bool>("boardWarns"); // whether storedBoard warns

    QTest::newRow("a board kind") << "Modbus:17"
                                  << "modbus:17" << 500 << "\"Modbus:17\"" << false;
    QTest::newRow("an answer time") << "1.5s"
                                    << "ff" << 1500 << "\"1.5s\"" << true;
    QTest::newRow("neither") << "soon"
                             << "ff" << 500 << "\"soon\"" << true;
    QTest::newRow("long text: its first 32 characters")
        << QString(40, QLatin1Char('x')) << "ff" << 500
        << "\"" + QString(32, QLatin1Char('x')) + "\"" << true;
    // Each of these letters takes two bytes in UTF-8, so the 32 quoted characters are 64 bytes; a
    // cut at 32 bytes would keep only 16 of them.
    QTest::newRow("long text of letters beyond ASCII")
        << QString(40, QChar(0x0103)) << "ff" << 500 << "\"" + QString(32, QChar(0x0103)) + "\""
        << true;
    // Each symbol is four bytes in UTF-8 and two units in a QString. The quote holds 2 + 15 * 2 =
    // 32 units, so the limit falls between two symbols and splits none.
    QTest::newRow("characters beyond the plane count two")
        << QString::fromUtf8("ab") + QString::fromUtf8("\xF0\x9F\x94\x8C").repeated(20) << "ff"
        << 500 << "\"ab" + QString::fromUtf8("\xF0\x9F\x94\x8C").repeated(15) + "\"" << true;
}

// What a program uses of a stored board kind or answer time, and how it says that it could not
// use the text: quoted, at most 32 characters of it, whatever bytes they take.
void TestBoardKind::storedTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, board);
    QFETCH(int, answerMs);
    QFETCH(QString, quoted);
    QFETCH(bool, boardWarns);
    // From here on this name hides the helper function bytes().
    const std::string bytes = text.toStdString();

    // A marker text: it must survive a call that has nothing to warn about, and a warning must
    // replace it, not be appended to it.
    std::string warning = "left over";
    QCOMPARE(QString::fromStdString(boardName(storedBoard(bytes, &warning))), board);
    if (boardWarns) {
        QCOMPARE(QString::fromStdString(warning),
                 "stored board kind " + quoted + " is not known (" + QString::fromStdString([&] {
                     // The reason is taken from parseBoard itself, so this test fixes the sentence
                     // around it and leaves the parser free to word the reason.
                     std::string why;
                     (void)parseBoard(bytes, &why);
                     return why;
                 }()) +
                     "); an ff board is used");
    } else {
        QCOMPARE(warning, std::string("left over")); // untouched
    }

    // Set again, because the board check above may have overwritten it.
    warning = "left over";
    QCOMPARE(storedAnswerTime(bytes, &warning), answerMs);
    // There is no column for this: a text that parseAnswerTime refuses must bring a warning.
    // "Modbus:17" is such a case, fine as a board and useless as a time. Only the start and end of
    // the warning are compared, with the reason left open between them.
    const bool timeWarns = !parseAnswerTime(bytes);
    if (timeWarns)
        QVERIFY2(QString::fromStdString(warning).startsWith("stored Modbus answer time " + quoted +
                                                            " cannot be used (") &&
                     QString::fromStdString(warning).endsWith("); 500 ms is used"),
                 warning.c_str());
    else
        QCOMPARE(warning, std::string("left over"));
    // The warning pointer may be null; the result must be the same as with one.
    QCOMPARE(storedAnswerTime(bytes, nullptr), answerMs); // no warning asked for
}

QTEST_APPLESS_MAIN(TestBoardKind)
#include "tst_board_kind.moc"
