// SPDX-License-Identifier: MIT
#pragma once
// The window's serial port control: a port number, a settings text, an open state and a byte
// output. It owns the port as an I/O object and holds no widgets. Every failure comes back as a
// RuntimeError with a number and a description that names the port (and, on Linux, the device).

#include "device_identity.h"
#include "port_map.h"
#include "runtime_error.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <termios.h>
#endif

class QSocketNotifier;

namespace tervalo {

// A settings text read into its four parts: "9600,N,8,1" and the like.
struct PortSettings
{
    qint32 baudRate = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;

    // Empty when the text cannot be used; `why` then says which part is wrong.
    static std::optional<PortSettings> parse(const QString &text, QString *why = nullptr);
};

// What a switch-off at the very end of the program needs of the port, kept in plain memory as
// the port opens and closes: nothing there may be a Qt object, which may be half torn down then.
struct PortTrace
{
    // A copy of the open port's descriptor, owned by whoever takes it out; -1 while closed.
    std::atomic<int> descriptor{-1};
#ifndef _WIN32
    // The device last opened and its terminal settings then, so that a closed port can be
    // opened once more for the last off lines. Changed under a sequence number (odd while
    // being written): the last switch-off may read them on another thread while a port opens.
    static constexpr std::size_t kDeviceRoom = 512;
    std::atomic<unsigned> deviceSequence{0};
    std::array<std::atomic<char>, kDeviceRoom> device{};
    std::array<std::atomic<unsigned char>, sizeof(termios)> settings{};
    // Which making of that device's node it was: a node made anew since is another device, and
    // gets nothing.
    struct Node
    {
        std::uint64_t rdev = 0;
        std::uint64_t ino = 0; // the node's inode and file system
        std::uint64_t dev = 0;
        std::int64_t ctimeSec = 0;
        std::int64_t ctimeNsec = 0;
        // A USB adapter's node, which udev may give its mode and group after it is made: that
        // changes its change time, never its inode, and a node made anew has another inode.
        // Any other node (a pseudo-terminal, whose inode goes with its number) is told by its
        // change time as well.
        bool usb = false;
        // Whether `node` (stat of the device's path, or fstat of a descriptor) is this one.
        // Async-signal-safe.
        bool matches(const struct stat &node) const
        {
            return std::uint64_t(node.st_rdev) == rdev && std::uint64_t(node.st_ino) == ino &&
                   std::uint64_t(node.st_dev) == dev &&
                   (usb || (node.st_ctim.tv_sec == ctimeSec && node.st_ctim.tv_nsec == ctimeNsec));
        }
    };
    std::atomic<std::uint64_t> rdev{0};
    std::atomic<std::uint64_t> ino{0};
    std::atomic<std::uint64_t> dev{0};
    std::atomic<std::int64_t> ctimeSec{0};
    std::atomic<std::int64_t> ctimeNsec{0};
    std::atomic<bool> usb{false};
    // Records them (a path too long for the room is not kept).
    void setDevice(const QByteArray &path, const termios &settings, const Node &node);
    // A consistent copy of the device, its settings and its node; false when none was recorded
    // or none could be had. Async-signal-safe.
    bool lastDevice(std::array<char, kDeviceRoom> &path, termios &settings, Node &node) const;
#endif
    // A line cut in its middle, for the last switch-off to complete before its own lines:
    // kCutPending with the bytes that complete it (their count in bits 24 and 25, the first in
    // bits 0 to 7, the second in bits 8 to 15, the third in bits 16 to 23), or kCutOutOfStep; 0
    // while the board is in step.
    static constexpr std::uint32_t kCutPending = 1u << 31;
    static constexpr std::uint32_t kCutOutOfStep = 1u << 30;
    std::atomic<std::uint32_t> cut{0};

    // The line being written now, for a fatal signal that stops its thread inside it: its size
    // (bits 0 to 7), kLineWriting while it is written, kLineCompletable when `lineCompletion`
    // holds, byte for byte, what completes it toward off after any of its first bytes; and how
    // many of its bytes went out. A byte and its count change with the fatal signals blocked,
    // so that the count is exact whenever the signal's handler runs on the writing thread.
    static constexpr std::size_t kMostLineBytes = 16;
    static constexpr std::uint32_t kLineWriting = 1u << 31;
    static constexpr std::uint32_t kLineCompletable = 1u << 30;
    std::atomic<std::uint32_t> line{0};
    std::atomic<std::uint32_t> lineOut{0};
    std::array<std::atomic<std::uint8_t>, kMostLineBytes> lineCompletion{};
};

class MSComm
{
public:
    explicit MSComm(PortMap map);
    ~MSComm();
    MSComm(const MSComm &) = delete;
    MSComm &operator=(const MSComm &) = delete;

    // 0 names no port: the control starts with it, so that nothing is ever sent to a port the
    // operator did not choose, and taking it is how a port field without a number is refused
    // once, by the opening.
    static constexpr std::int16_t kNoPort = 0;
    std::int16_t CommPort() const { return m_commPort; }
    // Refuses a number outside 0 to 255 with 8002 and keeps the number before.
    Fault setCommPort(std::int16_t port);

    QString Settings() const { return m_settingsText; }
    // Refuses a text it cannot use; the settings before stay in force. Used from the next open on.
    Fault setSettings(const QString &text);
    // The settings in force, read into their parts.
    const PortSettings &portSettings() const { return m_settings; }

    std::int16_t InputLen() const { return m_inputLen; }
    Fault setInputLen(std::int16_t length);

    bool PortOpen() const { return m_port.isOpen(); }
    // Opens with the current port number and settings, or closes (waiting for nothing: every
    // byte has already been handed to the system when Output returned).
    Fault setPortOpen(bool open);

    // Writes one byte and hands it to the operating system before returning. A failed write
    // closes the port, so that the next command line opens it afresh.
    Fault setOutput(std::uint8_t byte);
    // Writes a frame in one piece, as setOutput writes a byte: a Modbus board drops a frame
    // with a pause inside it.
    Fault writeFrame(std::span<const std::uint8_t> frame);

    // Whether the board answers (a Modbus board): the port is then opened for reading too.
    // Applies from the next opening.
    void setReadsAnswers(bool reads);
    bool readsAnswers() const { return m_readsAnswers; }
    // Drops whatever the board sent so far: a late answer must not be taken for the next one.
    void discardInput();
    // Appends to `into` what the board sends, at most `most` bytes, once there is something or
    // the deadline has passed (then nothing is appended). A device that went away closes the
    // port as a failed write does.
    Fault readInput(std::vector<std::uint8_t> &into, std::size_t most,
                    const QDeadlineTimer &deadline);

    // Whether the port was last closed because its device went away (unplugged, hung up): by a
    // failed write or, while an event loop runs, by the watch on the open port. A lost device is
    // closed at once, so that its lock does not keep the replugged adapter from being opened.
    // The next opening clears it.
    bool deviceLost() const { return m_lost; }

    // Knowing the device. An opening writes nothing to a device that is not the one the port
    // number named before: 8060, the port stays closed. "Before" is the last opening of this
    // port number in this program; before any, what `records` gives (another program's, from
    // the state file); with neither, any device is taken. Pointing the per-user port-map entry
    // at a device anew (COMn made after the record) names it for the port, as accepting does. A
    // device that is some session's controlling terminal is never opened (8061).
    using DeviceRecords = std::function<std::optional<RecordedDevice>(const std::string &device)>;
    void setDeviceRecords(DeviceRecords records) { m_records = std::move(records); }
    // Told after 8060's words: how this program's user accepts the device.
    void setAcceptHint(QString hint) { m_acceptHint = std::move(hint); }
    // The next opening takes whatever device the port names (--accept-device).
    void acceptNextDevice() { m_acceptNext = true; }
    // The device that the last opening refused with 8060 is the port's from now on ("Inchide
    // port" in the window). False when no opening of this port number was refused.
    bool acceptRefusedDevice();
    // Whether the last opening of this port number was refused with 8060.
    bool deviceRefused() const { return m_refused && m_refused->first == m_commPort; }
    // Where the device tree is read (a fixture tree in tests).
    void setSysRoot(std::filesystem::path root) { m_sysRoot = std::move(root); }
    // For tests: called between the device's identification and its opening.
    void setBeforeOpenForTests(std::function<void()> hook) { m_beforeOpen = std::move(hook); }
    // What the open port's device is (empty while closed, and on Windows).
    std::optional<DeviceIdentity> openIdentity() const;

    // The device the current port number names, for messages ("" when none).
    QString devicePath() const;
    // The device the open port was opened on ("" while closed): what it holds, whatever the
    // links say now, and with no file-system lookup.
    QString openDevice() const { return m_port.isOpen() ? m_openDevice : QString(); }

    // A line cut by a failed byte: the board holds its first bytes and waits for the rest, so
    // the next byte it gets is read as part of this line. Kept across the closing that the
    // failed byte caused and the opening of the next line (the board has not changed); forgotten
    // when the port is closed on purpose (setPortOpen(false), open or not) or its device is lost
    // (a board that went away with its adapter starts afresh).
    struct CutLine
    {
        std::uint8_t relay = 0;               // the cut line's relay number slot (0: all)
        std::vector<std::uint8_t> completion; // the rest of that relay's off line
        bool completionFailed = false;        // out of step: no line may go out
    };
    const std::optional<CutLine> &cutLine() const { return m_cut; }
    void setCutLine(std::optional<CutLine> cut);
    // The failure that refuses a line while the port is out of step.
    RuntimeError outOfStepError() const;

    // While a byte waits for the device to take it (up to 2 s), `serve` is called about every
    // `stepMs`, so that a program with other traffic (a broker's connection) serves it meanwhile.
    // It must neither write to this port nor close it. Empty: the wait is one wait. Not on
    // Windows, where the wait is the serial port's own.
    void setWhileWaiting(std::function<void()> serve, int stepMs = 50);

    // Where the open port is traced, for a switch-off at the very end of the program that may
    // use nothing but plain memory.
    void setTrace(PortTrace *trace);
    // Traces the line of `size` bytes about to be written, byte by byte, until endLine():
    // `towardOff` (as long as the line, or empty when there is none) completes it toward off
    // after any of its first bytes. See PortTrace::line.
    void beginLine(std::size_t size, std::span<const std::uint8_t> towardOff);
    void endLine();

    // A failure of this port: its number and description, naming the port (and the device).
    RuntimeError portError(std::int32_t number, const QString &what) const;

private:
    Fault open();
    // Whether the device may be opened on this port (empty) or why not.
    Fault checkDevice(const std::filesystem::path &entry, const DeviceIdentity &now);
    void closePort();
    void watchForLoss();
    void checkWatchedPort();
    void traceCut();
    RuntimeError portError(std::int32_t number, const QString &what, const QString &device) const;

    PortMap m_map;
    QSerialPort m_port;
    QString m_openDevice; // the device the open port was opened on, whatever links say now
    std::unique_ptr<QSocketNotifier> m_watch;
    PortTrace *m_trace = nullptr;
    std::optional<CutLine> m_cut;
    bool m_tracingLine = false;
    std::function<void()> m_whileWaiting;
    int m_waitStepMs = 50;
    bool m_serving = false; // inside m_whileWaiting
    bool m_lost = false;
    bool m_readsAnswers = false;
    std::int16_t m_commPort = kNoPort;
    std::int16_t m_inputLen = 0;
    QString m_settingsText = QStringLiteral("9600,N,8,1");
    PortSettings m_settings;
    std::filesystem::path m_sysRoot = "/sys";
    // This program's openings, by port number: the device, and the port-map entry that named it
    // then (its inode and change time; empty when the port is no entry of the map). The entry
    // made anew since names a device for the port.
    struct Known
    {
        RecordedDevice device;
        std::optional<std::pair<std::uint64_t, std::int64_t>> entry;
    };
    std::optional<std::pair<std::uint64_t, std::int64_t>>
    entryMark(const std::filesystem::path &entry) const;
    std::map<std::int16_t, Known> m_known;
    std::optional<std::pair<std::int16_t, DeviceIdentity>> m_refused;
    std::optional<DeviceIdentity> m_openIdentity;
    DeviceRecords m_records;
    QString m_acceptHint;
    bool m_acceptNext = false;
    std::function<void()> m_beforeOpen;
};

} // namespace tervalo
