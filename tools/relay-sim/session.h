// SPDX-License-Identifier: MIT
#pragma once

#include "a0_decoder.h"
#include "board.h"
#include "line_decoder.h"
#include "modbus.h"
#include "outbox.h"
#include "sim_options.h"
#include "sim_output.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace relaysim {

// The decoded stream: relays, counts, and what goes to the log, the display and the client.
class Session
{
public:
    Session(Log &log, Display &display, Outbox &outbox, const Options &options)
        : m_log(log), m_display(display), m_outbox(outbox), m_lineLimit(options.lines),
          m_kind(options.board), m_fault(options.fault),
          m_slave(options.modbusAddress, m_board, options.modbusRelays, options.modbusRegisters)
    {
    }

    bool limitReached() const { return m_lineLimit > 0 && m_lines >= m_lineLimit; }

    void take(std::uint8_t byte, long long now)
    {
        if (m_kind == BoardKind::Modbus)
            takeModbus(byte, now);
        else
            takeLine(byte);
    }

    // Time until quiet on the line ends the frame begun; -1 when none is begun.
    int msUntilSilence(long long now) const
    {
        if (m_kind != BoardKind::Modbus || m_framer.pending().empty())
            return -1;
        return static_cast<int>(std::max<long long>(m_lastByte + kSilenceMs - now, 0));
    }
    void tick(long long now)
    {
        if (msUntilSilence(now) == 0)
            takeSilence();
    }

    void setFault(Fault fault) { m_fault = fault; }

    // A relay switched by hand, as with a button on the board.
    void setRelay(int relay, bool on)
    {
        m_board.set(relay, on);
        const std::string what = describe(CommandLine{relay, on});
        m_log.event("by hand", what);
        m_last = "by hand: " + what;
        m_display.showEvent(m_board, m_lines, m_badBytes, m_last);
    }

    // The run is over: what was left of a line counts as bad, and the summary goes out.
    void finish(const std::string &why)
    {
        const auto &pending = m_kind == BoardKind::Ff   ? m_decoder.pending()
                              : m_kind == BoardKind::A0 ? m_a0Decoder.pending()
                                                        : m_framer.pending();
        if (!pending.empty()) {
            m_badBytes += static_cast<long>(pending.size());
            m_log.event("stop", std::string(m_kind == BoardKind::Ff ? "incomplete line "
                                                                    : "incomplete frame ") +
                                    hex(pending) + " left over");
        }
        m_log.event("stop", why);
        const std::string summary = "lines " + std::to_string(m_lines) + ", bad bytes " +
                                    std::to_string(m_badBytes) + ", relays: " + m_board.digits();
        m_log.event("summary", summary);
        // The final state stays on screen above the summary.
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
        m_display.end();
        writeOut(stdout, summary + "\n");
    }

    void showStart()
    {
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

private:
    void takeLine(std::uint8_t byte)
    {
        ByteOutcome outcome =
            m_kind == BoardKind::Ff ? m_decoder.feed(byte) : m_a0Decoder.feed(byte);
        m_badBytes += outcome.badBytes;
        std::string meaning;
        if (outcome.line) {
            ++m_lines;
            m_board.apply(*outcome.line);
            meaning = describe(*outcome.line);
            m_log.byte(byte, meaning);
        } else {
            m_log.byte(byte, outcome.fault.empty() ? "" : "bad: " + outcome.fault);
        }
        for (const auto &step : outcome.resync)
            m_log.event("resync", step);
        if (outcome.line)
            m_last = meaning;
        // Live, the status line is redrawn whenever it changed or a log line on the same
        // terminal took it away; otherwise only a finished line is worth a line of output.
        if (outcome.line || m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void takeModbus(std::uint8_t byte, long long now)
    {
        // A byte after a silence starts a new frame, whatever came before it.
        if (!m_framer.pending().empty() && now - m_lastByte >= kSilenceMs)
            takeSilence();
        m_lastByte = now;
        FrameOutcome outcome = m_framer.feed(byte);
        if (outcome.frame) {
            const Reply reply = m_slave.handle(*outcome.frame, m_fault);
            m_log.byte(byte, reply.meaning);
            echo(byte);
            done(reply);
            return;
        }
        m_badBytes += outcome.badBytes;
        m_log.byte(byte, outcome.fault.empty() ? "" : "bad: " + outcome.fault);
        echo(byte);
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void takeSilence()
    {
        FrameOutcome outcome = m_framer.silence();
        if (outcome.frame) {
            const Reply reply = m_slave.handle(*outcome.frame, m_fault);
            m_log.event("silence", "frame " + hex(*outcome.frame) + " ends: " + reply.meaning);
            done(reply);
            return;
        }
        m_badBytes += outcome.badBytes;
        if (!outcome.fault.empty())
            m_log.event("bad", outcome.fault);
        if (m_display.isLive())
            m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    void echo(std::uint8_t byte)
    {
        if (m_fault == Fault::Echo)
            m_outbox.send({byte}, "echo");
    }

    // A valid frame: counted, shown, and answered as the fault in force has it.
    void done(const Reply &reply)
    {
        ++m_lines;
        m_last = reply.meaning;
        if (!reply.answer.empty()) {
            const Bytes answer = spoil(reply.answer, m_fault);
            if (m_fault == Fault::Late) {
                m_log.event("late", "answer held back " + std::to_string(kLateMs) + " ms");
                m_outbox.send(answer, "", kLateMs);
            } else {
                const bool spoilt = m_fault == Fault::Crc || m_fault == Fault::WrongAddress ||
                                    m_fault == Fault::Short;
                m_outbox.send(answer, spoilt ? "fault " + faultName(m_fault) : "");
            }
        }
        m_display.show(m_board, m_lines, m_badBytes, m_last);
    }

    Log &m_log;
    Display &m_display;
    Outbox &m_outbox;
    long m_lineLimit;
    BoardKind m_kind;
    Fault m_fault;
    LineDecoder m_decoder;
    A0Decoder m_a0Decoder;
    ModbusFramer m_framer;
    Board m_board;
    ModbusSlave m_slave;
    long long m_lastByte = 0;
    long m_lines = 0;
    long m_badBytes = 0;
    std::string m_last;
};

} // namespace relaysim
