// SPDX-License-Identifier: MIT
// A line cut by a failed byte, and the trace of the open port and of the line being written
// for the last switch-off at the very end of the program.
#include "mscomm.h"

#include <algorithm>

#ifndef _WIN32
#include <time.h>
#endif

namespace tervalo {

RuntimeError MSComm::outOfStepError() const
{
    return portError(errc::OutOfStep,
                     QStringLiteral("out of step: the board got only part of a line, and the bytes "
                                    "that complete it could not be written either; no line is "
                                    "sent until the port is closed and opened again (switch the "
                                    "board off and on first)"));
}

// Every change of the cut goes through here so that the trace follows it: writeFrameLine sets it,
// completeCutLine clears or updates it, and a lost device clears it with nullopt.
void MSComm::setCutLine(std::optional<CutLine> cut)
{
    m_cut = std::move(cut);
    if (m_trace)
        traceCut();
}

// The cut is copied at once, since one may already be pending when the trace is attached. Null
// detaches it.
void MSComm::setTrace(PortTrace *trace)
{
    m_trace = trace;
    if (m_trace)
        traceCut();
}

void MSComm::beginLine(std::size_t size, std::span<const std::uint8_t> towardOff)
{
    // While this is set, writeFrame adds the bytes the system took to lineOut.
    m_tracingLine = m_trace != nullptr;
    if (!m_trace)
        return;
    // An off line of another length cannot complete this one byte for byte, so the line is then
    // traced without a completion.
    const bool completable = towardOff.size() == size && size <= PortTrace::kMostLineBytes;
    for (std::size_t i = 0; completable && i < size; ++i)
        m_trace->lineCompletion[i].store(towardOff[i]);
    // The completion and the zeroed count go in before the line is marked as being written;
    // otherwise a reader could pair the new line with the last one's bytes or count.
    m_trace->lineOut.store(0);
    m_trace->line.store(PortTrace::kLineWriting | (completable ? PortTrace::kLineCompletable : 0) |
                        std::uint32_t(std::min<std::size_t>(size, 0xff)));
}

void MSComm::endLine()
{
    if (m_trace)
        m_trace->line.store(0);
    m_tracingLine = false;
}

#ifndef _WIN32
void PortTrace::setDevice(const QByteArray &path, const termios &told, const Node &node)
{
    // A path that leaves no room for its closing NUL is not recorded, and the earlier record
    // stays.
    if (path.size() >= qsizetype(kDeviceRoom))
        return;
    deviceSequence.fetch_add(1); // odd: being written
    for (std::size_t i = 0; i < kDeviceRoom; ++i)
        device[i].store(qsizetype(i) < path.size() ? path[qsizetype(i)] : '\0',
                        std::memory_order_relaxed);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&told);
    for (std::size_t i = 0; i < sizeof told; ++i)
        settings[i].store(bytes[i], std::memory_order_relaxed);
    rdev.store(node.rdev, std::memory_order_relaxed);
    ino.store(node.ino, std::memory_order_relaxed);
    dev.store(node.dev, std::memory_order_relaxed);
    ctimeSec.store(node.ctimeSec, std::memory_order_relaxed);
    ctimeNsec.store(node.ctimeNsec, std::memory_order_relaxed);
    usb.store(node.usb, std::memory_order_relaxed);
    deviceSequence.fetch_add(1);
}

// Copies the record between two looks at the sequence number. When this returns false, the outputs
// may hold a partial or mixed copy.
bool PortTrace::lastDevice(std::array<char, kDeviceRoom> &path, termios &told, Node &node) const
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned before = deviceSequence.load();
        if (before == 0)
            return false; // never recorded
        for (std::size_t i = 0; i < kDeviceRoom; ++i)
            path[i] = device[i].load(std::memory_order_relaxed);
        auto *bytes = reinterpret_cast<unsigned char *>(&told);
        for (std::size_t i = 0; i < sizeof told; ++i)
            bytes[i] = settings[i].load(std::memory_order_relaxed);
        node.rdev = rdev.load(std::memory_order_relaxed);
        node.ino = ino.load(std::memory_order_relaxed);
        node.dev = dev.load(std::memory_order_relaxed);
        node.ctimeSec = ctimeSec.load(std::memory_order_relaxed);
        node.ctimeNsec = ctimeNsec.load(std::memory_order_relaxed);
        node.usb = usb.load(std::memory_order_relaxed);
        // An odd number means a write was under way, a changed one that a write came in between: 2
        // before and 4 after is tried again.
        if (!(before & 1) && deviceSequence.load() == before)
            return path[0] != '\0';
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}
#endif

// Callers check m_trace first. The cut is packed into one word so that a single store replaces it
// whole.
void MSComm::traceCut()
{
    std::uint32_t traced = 0;
    // Only three completion bytes fit below the count, which starts at bit 24.
    if (m_cut && (m_cut->completionFailed || m_cut->completion.size() > 3)) {
        traced = PortTrace::kCutOutOfStep;
    } else if (m_cut) {
        traced = PortTrace::kCutPending | std::uint32_t(m_cut->completion.size()) << 24;
        // The first byte goes lowest: a completion of 2, 0 gives 0x02000002 plus the pending flag.
        for (std::size_t i = 0; i < m_cut->completion.size(); ++i)
            traced |= std::uint32_t(m_cut->completion[i]) << (8 * i);
    }
    m_trace->cut.store(traced);
}

} // namespace tervalo
