// SPDX-License-Identifier: MIT
#pragma once

#include "line_decoder.h"
#include "modbus.h"
#include "sim_output.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <utility>

namespace relaysim {

// What the board writes back to the client. A client that stops reading must not make the
// simulator block or grow without bound: what the pseudo-terminal does not take waits here, up
// to a limit past which answers are dropped (and logged so).
class Outbox
{
public:
    Outbox(int fd, Log &log) : m_fd(fd), m_log(log) {}

    // Writes `bytes` now or, with `delayMs`, that much later.
    void send(Bytes bytes, const std::string &note, int delayMs = 0)
    {
        if (delayMs > 0)
            m_held.push_back({monotonicMs() + delayMs, std::move(bytes), note});
        else
            put(bytes, note);
    }

    // Time until the next held-back answer is due; -1 when none is held back.
    int msUntilDue(long long now) const
    {
        if (m_held.empty())
            return -1;
        return static_cast<int>(std::max<long long>(m_held.front().due - now, 0));
    }
    void sendDue(long long now)
    {
        while (!m_held.empty() && m_held.front().due <= now) {
            const Held held = std::move(m_held.front());
            m_held.pop_front();
            put(held.bytes, held.note);
        }
    }

    bool blocked() const { return !m_unwritten.empty(); }
    bool idle() const { return m_held.empty() && m_unwritten.empty(); }
    bool everSent() const { return m_everSent; }

    void writeMore()
    {
        while (!m_unwritten.empty()) {
            const auto count = ::write(m_fd, m_unwritten.data(), m_unwritten.size());
            if (count > 0) {
                m_unwritten.erase(m_unwritten.begin(), m_unwritten.begin() + count);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            m_log.event("dropped", hex(m_unwritten) + ": writing to the pseudo-terminal failed: " +
                                       std::strerror(errno));
            m_unwritten.clear();
            return;
        }
    }

private:
    static constexpr std::size_t kMaxUnwritten = 64 * 1024;

    struct Held
    {
        long long due;
        Bytes bytes;
        std::string note;
    };

    void put(const Bytes &bytes, const std::string &note)
    {
        if (m_unwritten.size() + bytes.size() > kMaxUnwritten) {
            m_log.event("dropped", hex(bytes) + ": nobody reads the device");
            return;
        }
        m_log.event("sent", hex(bytes) + (note.empty() ? "" : "  " + note));
        m_unwritten.insert(m_unwritten.end(), bytes.begin(), bytes.end());
        m_everSent = true;
        writeMore();
    }

    int m_fd;
    Log &m_log;
    std::deque<Held> m_held;
    Bytes m_unwritten;
    bool m_everSent = false;
};

} // namespace relaysim
