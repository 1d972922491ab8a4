// SPDX-License-Identifier: MIT
#include "modbus.h"

#include "line_decoder.h"

#include <algorithm>
#include <array>
#include <utility>

namespace relaysim {

namespace {

constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kWriteCoil = 0x05;
constexpr std::uint8_t kWriteCoils = 0x0f;
constexpr std::uint8_t kReadRegisters = 0x03;
constexpr std::uint8_t kWriteRegister = 0x06;
constexpr unsigned kRegisterOn = 0x0100;
constexpr unsigned kRegisterOff = 0x0200;
constexpr unsigned kRegisterAllOn = 0x0700;
constexpr unsigned kRegisterAllOff = 0x0800;

constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalAddress = 0x02;
constexpr std::uint8_t kIllegalValue = 0x03;
constexpr std::uint8_t kDeviceFailure = 0x04;

// One table serves parsing, naming and listing, and its order is the order faultNames() prints. A
// new Fault needs a row here and a larger array size, or faultName() reports it as "none".
constexpr std::array<std::pair<Fault, const char *>, 8> kFaults{{
    {Fault::None, "none"},
    {Fault::Crc, "crc"},
    {Fault::Exception, "exception"},
    {Fault::Silence, "silence"},
    {Fault::WrongAddress, "wrong-address"},
    {Fault::Short, "short"},
    {Fault::Late, "late"},
    {Fault::Echo, "echo"},
}};

// Big-endian, unlike the CRC: bytes 01 2c give 300. The caller must make sure that at + 1 lies
// inside the frame.
unsigned word(const Bytes &frame, std::size_t at)
{
    return static_cast<unsigned>(frame[at] << 8 | frame[at + 1]);
}

std::string exceptionText(std::uint8_t code)
{
    switch (code) {
    case kIllegalFunction:
        return "exception 01 (illegal function)";
    case kIllegalAddress:
        return "exception 02 (illegal data address)";
    case kIllegalValue:
        return "exception 03 (illegal data value)";
    default:
        return "exception 04 (slave device failure)";
    }
}

// Coils counted from 1, as the relays are: "coils 1-8", "coil 3".
std::string coilRange(unsigned start, unsigned quantity)
{
    // Handled apart because the range form below would give "coils 1-0" for start 0.
    if (quantity == 0)
        return "0 coils at " + std::to_string(start + 1);
    if (quantity == 1)
        return "coil " + std::to_string(start + 1);
    return "coils " + std::to_string(start + 1) + "-" + std::to_string(start + quantity);
}

// Coils are packed lowest bit first: index 10 is bit 2 of the second data byte.
bool coilBit(const Bytes &frame, std::size_t firstByte, unsigned index)
{
    return (frame[firstByte + index / 8] >> (index % 8) & 1) != 0;
}

// The byte count must be the quantity rounded up to whole bytes, so 10 coils need 2. The upper
// limit of 0x7b0 (1968) coils takes 246 bytes, which makes a 255-byte frame.
bool writeCoilsIsWellFormed(unsigned quantity, unsigned byteCount)
{
    return quantity >= 1 && quantity <= 0x7b0 && byteCount == (quantity + 7) / 8;
}

// What a frame asks for, whether or not it can be done.
std::string describeRequest(const Bytes &frame)
{
    const auto function = frame[1];
    if (function == kWriteCoil && frame.size() == 8) {
        const auto coil = word(frame, 2);
        const auto value = word(frame, 4);
        if (value == 0xff00 || value == 0x0000)
            return "relay " + std::to_string(coil + 1) + (value == 0xff00 ? " on" : " off");
        return "write coil " + std::to_string(coil + 1) + " value " + hex({frame[4], frame[5]});
    }
    if (function == kWriteCoils && frame.size() >= 9) {
        const auto start = word(frame, 2);
        const auto quantity = word(frame, 4);
        if (!writeCoilsIsWellFormed(quantity, frame[6]) || frame.size() != 9u + frame[6])
            return "write " + coilRange(start, quantity);
        bool allSame = true;
        std::string bits;
        for (unsigned i = 0; i < quantity; ++i) {
            const bool on = coilBit(frame, 7, i);
            allSame = allSame && on == coilBit(frame, 7, 0);
            bits += (i == 0 ? "" : " ") + std::string(on ? "1" : "0");
        }
        if (start == 0 && quantity == kRelayCount && allSame)
            return std::string("all relays") + (coilBit(frame, 7, 0) ? " on" : " off");
        return "write " + coilRange(start, quantity) + ": " + bits;
    }
    if (function == kReadCoils && frame.size() == 8)
        return "read " + coilRange(word(frame, 2), word(frame, 4));
    if (function == kWriteRegister && frame.size() == 8) {
        const auto reg = word(frame, 2);
        const auto value = word(frame, 4);
        if (reg != 0 && (value == kRegisterOn || value == kRegisterOff))
            return "relay " + std::to_string(reg) + (value == kRegisterOn ? " on" : " off");
        if (reg == 0 && (value == kRegisterAllOn || value == kRegisterAllOff))
            return std::string("register 0: all relays") +
                   (value == kRegisterAllOn ? " on" : " off");
        return "write register " + std::to_string(reg) + " value " + hex({frame[4], frame[5]});
    }
    if (function == kReadRegisters && frame.size() == 8) {
        const auto start = word(frame, 2);
        const auto quantity = word(frame, 4);
        return "read registers " + std::to_string(start) + "-" +
               std::to_string(start + quantity - 1);
    }
    return "function " + hex(function);
}

} // namespace

std::uint16_t modbusCrc(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t crc = 0xffff;
    for (std::size_t i = 0; i < size; ++i) {
        // The CRC works lowest bit first, so each byte enters at the low end and the register
        // shifts right.
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void appendCrc(Bytes &frame)
{
    const auto crc = modbusCrc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crcMatches(const Bytes &frame)
{
    // Two CRC bytes need at least one byte before them; the check also keeps size() - 2 from
    // wrapping around.
    if (frame.size() < 3)
        return false;
    const auto crc = modbusCrc(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xff) && frame[frame.size() - 1] == (crc >> 8);
}

std::optional<Fault> parseFault(std::string_view name)
{
    for (const auto &[fault, text] : kFaults)
        if (name == text)
            return fault;
    return std::nullopt;
}

std::string faultName(Fault fault)
{
    for (const auto &[known, text] : kFaults)
        if (known == fault)
            return text;
    return "none";
}

std::string faultNames()
{
    std::string text;
    for (std::size_t i = 0; i < kFaults.size(); ++i) {
        if (i > 0)
            text += i + 1 == kFaults.size() ? " or " : ", ";
        text += kFaults[i].second;
    }
    return text;
}

// The length is worked out again after each byte, since it becomes known only once the function
// code, or for 0f and 10 the byte count, has arrived. An empty reason passed to take() means the
// frame ended normally and its CRC decides.
FrameOutcome ModbusFramer::feed(std::uint8_t byte)
{
    m_pending.push_back(byte);
    if (const auto length = expectedLength()) {
        if (m_pending.size() >= *length)
            return take("");
        return {};
    }
    if (m_pending.size() >= kMaxFrame)
        return take("no end after " + std::to_string(kMaxFrame) + " bytes");
    return {};
}

FrameOutcome ModbusFramer::silence()
{
    if (m_pending.empty())
        return {};
    // Only a function whose length is not known ends with a silence; anything else was cut.
    const bool openEnded = m_pending.size() >= 2 && !expectedLength() &&
                           m_pending[1] != kWriteCoils && m_pending[1] != 0x10;
    // Four bytes are the least that hold an address, a function and a CRC. Functions 0f and 10 are
    // excluded above because their length is also unknown until the seventh byte, yet a silence
    // there means a cut frame.
    if (openEnded && m_pending.size() >= 4)
        return take("");
    // The message is built before take() runs, while m_pending still holds the bytes it prints.
    return take("incomplete frame " + hex(m_pending) + " dropped after " +
                std::to_string(kSilenceMs) + " ms of silence");
}

std::optional<std::size_t> ModbusFramer::expectedLength() const
{
    if (m_pending.size() < 2)
        return std::nullopt;
    const auto function = m_pending[1];
    if (function >= 0x01 && function <= 0x06)
        return 8;
    // Seven bytes up to and including the byte count, plus two of CRC, make the 9. Eight coils in
    // one data byte give a frame of 10.
    if ((function == kWriteCoils || function == 0x10) && m_pending.size() >= 7)
        return 9u + m_pending[6];
    return std::nullopt;
}

FrameOutcome ModbusFramer::take(const std::string &why)
{
    FrameOutcome outcome;
    Bytes frame;
    // Emptying m_pending on every path lets the next byte start a new frame, whether this one was
    // good or dropped.
    frame.swap(m_pending);
    if (why.empty() && crcMatches(frame)) {
        outcome.frame = std::move(frame);
        return outcome;
    }
    outcome.badBytes = static_cast<int>(frame.size());
    if (!why.empty()) {
        outcome.fault = why;
    } else {
        // An empty reason comes only with frames of four bytes or more, so size() - 2 cannot wrap
        // here.
        const auto crc = modbusCrc(frame.data(), frame.size() - 2);
        outcome.fault =
            "CRC " + hex({frame[frame.size() - 2], frame[frame.size() - 1]}) + " is wrong, " +
            hex({static_cast<std::uint8_t>(crc & 0xff), static_cast<std::uint8_t>(crc >> 8)}) +
            " expected; frame of " + std::to_string(frame.size()) + " bytes dropped";
    }
    return outcome;
}

Reply ModbusSlave::handle(const Bytes &frame, Fault fault)
{
    const auto address = frame[0];
    const auto function = frame[1];
    const bool broadcast = address == 0;
    const std::string what = describeRequest(frame);
    if (!broadcast && address != m_address)
        return {what + ", for address " + std::to_string(address) + ": ignored", {}};
    if (fault == Fault::Silence)
        return {what + ": not done, no answer (fault silence)", {}};
    if (fault == Fault::Exception) {
        auto reply = exception(what, function, kDeviceFailure, broadcast);
        reply.meaning += ", not done (fault exception)";
        return reply;
    }

    const auto done = [&](Bytes answer) {
        if (broadcast)
            return Reply{what + ", broadcast: no answer", {}};
        appendCrc(answer);
        return Reply{what, std::move(answer)};
    };
    if (m_registers)
        return handleRegisters(frame, what, broadcast);
    switch (function) {
    case kWriteCoil: {
        const auto coil = word(frame, 2);
        const auto value = word(frame, 4);
        if (value != 0xff00 && value != 0x0000)
            return exception(what, function, kIllegalValue, broadcast);
        if (coil >= m_relays)
            return exception(what, function, kIllegalAddress, broadcast);
        m_board.set(static_cast<int>(coil) + 1, value == 0xff00);
        // The answer repeats the request.
        return done(Bytes(frame.begin(), frame.end() - 2));
    }
    case kWriteCoils: {
        const auto start = word(frame, 2);
        const auto quantity = word(frame, 4);
        if (!writeCoilsIsWellFormed(quantity, frame[6]))
            return exception(what, function, kIllegalValue, broadcast);
        if (start + quantity > m_relays)
            return exception(what, function, kIllegalAddress, broadcast);
        for (unsigned i = 0; i < quantity; ++i)
            m_board.set(static_cast<int>(start + i) + 1, coilBit(frame, 7, i));
        return done(Bytes(frame.begin(), frame.begin() + 6));
    }
    case kReadCoils: {
        const auto start = word(frame, 2);
        const auto quantity = word(frame, 4);
        if (quantity < 1 || quantity > 2000)
            return exception(what, function, kIllegalValue, broadcast);
        if (start + quantity > m_relays)
            return exception(what, function, kIllegalAddress, broadcast);
        Bytes answer{frame[0], function, static_cast<std::uint8_t>((quantity + 7) / 8)};
        answer.resize(3 + answer[2], 0);
        for (unsigned i = 0; i < quantity; ++i)
            if (m_board.isOn(static_cast<int>(start + i) + 1))
                answer[3 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        return done(std::move(answer));
    }
    default:
        return exception(what, function, kIllegalFunction, broadcast);
    }
}

Reply ModbusSlave::handleRegisters(const Bytes &frame, const std::string &what, bool broadcast)
{
    const auto function = frame[1];
    const auto done = [&](Bytes answer) {
        if (broadcast)
            return Reply{what + ", broadcast: no answer", {}};
        appendCrc(answer);
        return Reply{what, std::move(answer)};
    };
    switch (function) {
    case kWriteRegister: {
        const auto reg = word(frame, 2);
        const auto value = word(frame, 4);
        if (reg > m_relays)
            return exception(what, function, kIllegalAddress, broadcast);
        if (reg == 0 && (value == kRegisterAllOn || value == kRegisterAllOff)) {
            for (unsigned relay = 1; relay <= m_relays; ++relay)
                m_board.set(static_cast<int>(relay), value == kRegisterAllOn);
        } else if (reg != 0 && (value == kRegisterOn || value == kRegisterOff)) {
            m_board.set(static_cast<int>(reg), value == kRegisterOn);
        } else {
            return exception(what, function, kIllegalValue, broadcast);
        }
        // The answer repeats the request.
        return done(Bytes(frame.begin(), frame.end() - 2));
    }
    case kReadRegisters: {
        const auto start = word(frame, 2);
        const auto quantity = word(frame, 4);
        if (quantity < 1 || quantity > 125)
            return exception(what, function, kIllegalValue, broadcast);
        if (start < 1 || start + quantity - 1 > m_relays)
            return exception(what, function, kIllegalAddress, broadcast);
        Bytes answer{frame[0], function, static_cast<std::uint8_t>(quantity * 2)};
        for (unsigned i = 0; i < quantity; ++i) {
            answer.push_back(0);
            answer.push_back(m_board.isOn(static_cast<int>(start + i)) ? 1 : 0);
        }
        return done(std::move(answer));
    }
    default:
        return exception(what, function, kIllegalFunction, broadcast);
    }
}

Reply ModbusSlave::exception(const std::string &what, std::uint8_t function, std::uint8_t code,
                             bool broadcast) const
{
    Reply reply{what + ": " + exceptionText(code), {}};
    if (broadcast) {
        reply.meaning += ", broadcast: no answer";
        return reply;
    }
    // The high bit of the function marks an exception: 05 is answered as 85.
    reply.answer = {static_cast<std::uint8_t>(m_address),
                    static_cast<std::uint8_t>(function | 0x80), code};
    appendCrc(reply.answer);
    return reply;
}

Bytes spoil(Bytes answer, Fault fault)
{
    // An empty answer, as after a broadcast, has nothing to spoil and stays empty.
    if (answer.size() < 3)
        return answer;
    switch (fault) {
    case Fault::Crc:
        // Inverting both bytes guarantees a mismatch, whatever the CRC was.
        answer[answer.size() - 2] ^= 0xff;
        answer[answer.size() - 1] ^= 0xff;
        break;
    case Fault::WrongAddress:
        // The old CRC is cut off and computed anew over the changed address, so the frame passes a
        // CRC check and only its address is wrong.
        answer.resize(answer.size() - 2);
        ++answer[0];
        appendCrc(answer);
        break;
    case Fault::Short:
        answer.pop_back();
        break;
    default:
        break;
    }
    return answer;
}

} // namespace relaysim
