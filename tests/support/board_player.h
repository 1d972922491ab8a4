// SPDX-License-Identifier: MIT
#pragma once
// A relay board played by the test at a pty's master side, for the programs that frame their
// lines per board kind.

#include "board_kind.h"
#include "pseudo_terminal.h"

#include <QByteArray>
#include <QMetaType>

#include <atomic>
#include <cstdint>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

// "01 05 00 00 ff 00 8c 3a" as bytes.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Plays a relay board at a pty's master side, in a thread of its own because the program under
// test waits for each answer: it takes every byte, and as a Modbus board (address `address`)
// answers each whole request for it (read coils, write one coil, write coils; and as a register
// board, read registers and write one register, 0x0100 on and 0x0200 off) as the test asks. Only
// the answers are built here, with board::crc16; what the program sent is checked against bytes
// written out in the tests.
class BoardPlayer
{
public:
    enum class Answer
    {
        None,      // a board that never answers: ff, a0, or a Modbus board gone silent
        Right,     // as a Modbus board answers
        WrongCrc,  // the right answer with its CRC spoilt (the request is carried out)
        Exception, // every request refused with exception 04, nothing done
    };
    BoardPlayer(const Pty &pty, Answer answer, std::uint8_t address = 1, std::uint8_t coils = 0)
        : m_fd(pty.masterHandle()), m_answer(answer), m_writeAnswer(answer), m_address(address),
          m_coils(coils)
    {
        m_thread = std::thread([this] { run(); });
    }
    // From now on the writes (05, 0F) are answered so; reads as before.
    void setWriteAnswer(Answer answer) { m_writeAnswer = answer; }
    ~BoardPlayer() { stop(); }
    BoardPlayer(const BoardPlayer &) = delete;
    BoardPlayer &operator=(const BoardPlayer &) = delete;

    // Ends the play once nothing has come for a moment; everything received.
    QByteArray stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        return m_received;
    }
    // The coils (or relays of a register board) as the board has them now, relay 1 in bit 0.
    std::uint8_t coils() const { return m_coils; }

private:
    void run()
    {
        int quiet = 0;
        // After stop() a little more is taken, so that nothing sent before it is left unread.
        while (!m_stop || quiet < 5) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0 || !(ready.revents & POLLIN)) {
                ++quiet;
                continue;
            }
            char buffer[256];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0) {
                ++quiet;
                continue;
            }
            quiet = 0;
            m_received.append(buffer, got);
            answerRequests();
        }
    }

    void answerRequests()
    {
        if (m_answer == Answer::None && m_writeAnswer == Answer::None)
            return; // nothing to answer: an ff or a0 board
        const auto byte = [this](qsizetype at) { return std::uint8_t(m_received.at(at)); };
        while (m_received.size() - m_taken >= 8) {
            const std::uint8_t function = byte(m_taken + 1);
            qsizetype length = 8;
            if (function == 0x0f)
                length = 9 + byte(m_taken + 6);
            if (m_received.size() - m_taken < length)
                return;
            const QByteArray request = m_received.mid(m_taken, length);
            m_taken += length;
            if (byte(m_taken - length) != m_address)
                continue; // another board's, or garbage: a board keeps silent
            const Answer how =
                function == 0x01 || function == 0x03 ? m_answer : m_writeAnswer.load();
            if (how != Answer::None)
                answer(request, how);
        }
    }

    void answer(const QByteArray &request, Answer how)
    {
        const auto at = [&request](int i) { return std::uint8_t(request.at(i)); };
        const int first = at(2) << 8 | at(3);
        std::vector<std::uint8_t> reply{m_address, at(1)};
        if (how == Answer::Exception) {
            reply = {m_address, std::uint8_t(at(1) | 0x80), 0x04};
        } else if (at(1) == 0x01) {
            reply.push_back(1);
            reply.push_back(std::uint8_t(m_coils >> first));
        } else if (at(1) == 0x05) {
            if (at(4) == 0xff)
                m_coils = std::uint8_t(m_coils | (1 << first));
            else
                m_coils = std::uint8_t(m_coils & ~(1 << first));
            reply.assign(request.begin(), request.end() - 2);
        } else if (at(1) == 0x0f) {
            m_coils = at(7);
            reply.insert(reply.end(), request.begin() + 2, request.begin() + 6);
        } else if (at(1) == 0x03) {
            // Relay N is register N: one word each, 1 on.
            const int count = at(4) << 8 | at(5);
            reply.push_back(std::uint8_t(2 * count));
            for (int reg = first; reg < first + count; ++reg) {
                reply.push_back(0);
                reply.push_back(reg >= 1 && reg <= 8 && (m_coils >> (reg - 1)) & 1 ? 1 : 0);
            }
        } else if (at(1) == 0x06) {
            const int bit = first - 1;
            if (bit >= 0 && bit < 8 && at(4) == 0x01)
                m_coils = std::uint8_t(m_coils | (1 << bit));
            else if (bit >= 0 && bit < 8 && at(4) == 0x02)
                m_coils = std::uint8_t(m_coils & ~(1 << bit));
            reply.assign(request.begin(), request.end() - 2);
        }
        const std::uint16_t crc = tervalo::board::crc16(reply);
        reply.push_back(std::uint8_t(crc & 0xff));
        reply.push_back(std::uint8_t(crc >> 8));
        if (how == Answer::WrongCrc)
            reply.back() ^= 0x5a;
        (void)::write(m_fd, reply.data(), reply.size());
    }

    int m_fd;
    Answer m_answer;
    std::atomic<Answer> m_writeAnswer;
    std::uint8_t m_address;
    std::atomic<std::uint8_t> m_coils;
    QByteArray m_received;
    qsizetype m_taken = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Q_DECLARE_METATYPE(BoardPlayer::Answer)
