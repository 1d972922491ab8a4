// SPDX-License-Identifier: MIT
#include "device_identity.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace fs = std::filesystem;

namespace tervalo {

namespace {

#ifndef _WIN32
// A file that cannot be opened and an empty one both give an empty string. Callers rely on this: a
// missing attribute simply fails to parse or counts as not given.
std::string firstLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}
#endif

// The whole text has to be the number: from_chars stops at the first foreign character, so "12a"
// leaves end short of the text's end and is refused. Leading spaces, a plus sign, a "0x" prefix
// and values too large for Number are refused too.
template <typename Number> std::optional<Number> number(std::string_view text, int base = 10)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// A 16-bit value never needs more than four digits, so the result is four characters long, 0x42
// giving "0042". parseDeviceRecord counts on that width.
std::string hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned(value));
    return text;
}

// A serial number as one word: bytes outside the printable ASCII letters, and '%', as %XX.
std::string encode(const std::string &text)
{
    std::string out;
    // The unsigned type matters: a byte such as 0xE9 held in a signed char would be negative and
    // print as more than two hex digits. "A B%" becomes "A%20B%25", which words() keeps in one
    // piece.
    for (const unsigned char c : text) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(c));
            out += escaped;
        }
    }
    return out;
}

// Reverses encode. A '%' without two hex digits after it makes the whole text invalid instead of
// being kept as it stands.
std::optional<std::string> decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const auto value =
            i + 2 < text.size() ? number<unsigned>(text.substr(i + 1, 2), 16) : std::nullopt;
        if (!value)
            return std::nullopt;
        out += char(*value);
        // Skips the two digits; the loop's own step then passes the '%'.
        i += 2;
    }
    return out;
}

// Runs of spaces separate like a single one, so an empty value would vanish and shift the words
// after it. The views point into the caller's text, which must outlive the list.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> list;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        // The last word has no space after it: find gives npos, and the cap at the line's size
        // keeps remove_prefix within bounds.
        const std::size_t end = std::min(line.find(' '), line.size());
        list.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return list;
}

#ifndef _WIN32
// The USB device above a tty's device in the tree, and the interface on the way to it.
std::optional<DeviceIdentity::Usb> usbAbove(const fs::path &root, fs::path at)
{
    std::error_code ec;
    std::string interface;
    // A serial interface sits a level or two below its USB device; the bound keeps a strange
    // tree from being walked far.
    for (int level = 0; level < 6; ++level) {
        // Both paths have been made canonical by usbOf, so comparing their text is enough to stop
        // the walk at the root or outside it.
        if (at == root || !at.has_relative_path() || at.string().rfind(root.string(), 0) != 0)
            return std::nullopt;
        if (fs::is_regular_file(at / "idVendor", ec) && fs::is_regular_file(at / "idProduct", ec)) {
            const auto vendor = number<std::uint16_t>(firstLine(at / "idVendor"), 16);
            const auto product = number<std::uint16_t>(firstLine(at / "idProduct"), 16);
            // Unreadable numbers end the search. Walking on could reach the hub above, which has
            // the same files and would be taken for the adapter.
            if (!vendor || !product)
                return std::nullopt;
            DeviceIdentity::Usb usb{*vendor, *product, {}, at.filename().string(), interface};
            // A record keeps it to one short line; the kernel's string is at most 126
            // characters anyway.
            if (fs::is_regular_file(at / "serial", ec))
                usb.serial = firstLine(at / "serial").substr(0, 64);
            return usb;
        }
        // "1-1.2:1.0": an interface of the USB device "1-1.2".
        const std::string name = at.filename().string();
        // From ".../1-1.2/1-1.2:1.0/ttyUSB0" the first level has no colon, the second sets the
        // interface to "1.0", and the third holds idVendor and gives the path "1-1.2".
        if (const std::size_t colon = name.find(':'); colon != std::string::npos)
            interface = name.substr(colon + 1);
        at = at.parent_path();
    }
    return std::nullopt;
}

std::optional<DeviceIdentity::Usb> usbOf(const fs::path &sysRoot, const std::string &name,
                                         std::uint64_t rdev, bool character)
{
    std::error_code ec;
    // The root is resolved as well because usbAbove compares it with resolved paths; one reached
    // through a link would match none of them.
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec)
        return std::nullopt;
    const std::string number =
        std::to_string(deviceMajor(rdev)) + ':' + std::to_string(deviceMinor(rdev));
    fs::path tty = sysRoot / "class" / "tty" / name;
    if (!fs::exists(tty, ec) && character)
        tty = sysRoot / "dev" / "char" / number; // a node named otherwise than its tty
    tty = fs::canonical(tty, ec);
    if (ec)
        return std::nullopt;
    // Where the tree gives the tty's number, it must be the node's: a node that only shares the
    // tty's name is not that tty.
    if (const std::string given = firstLine(tty / "dev"); !given.empty() && given != number)
        return std::nullopt;
    // A tty without a device link, such as a pseudo-terminal, gets no USB details and is known by
    // its node alone.
    const fs::path device = fs::canonical(tty / "device", ec);
    if (ec)
        return std::nullopt;
    return usbAbove(root, device);
}
#endif

} // namespace

unsigned deviceMajor([[maybe_unused]] std::uint64_t rdev)
{
#ifdef _WIN32
    return 0;
#else
    return unsigned(major(dev_t(rdev)));
#endif
}

unsigned deviceMinor([[maybe_unused]] std::uint64_t rdev)
{
#ifdef _WIN32
    return 0;
#else
    return unsigned(minor(dev_t(rdev)));
#endif
}

// Empty when the node cannot be examined. Failing to find USB details is no failure: the identity
// then carries just the node's number and change time.
std::optional<DeviceIdentity> identifyDevice([[maybe_unused]] const fs::path &device,
                                             [[maybe_unused]] const fs::path &sysRoot)
{
#ifdef _WIN32
    return std::nullopt;
#else
    struct stat node
    {
    };
    if (::stat(device.c_str(), &node) != 0)
        return std::nullopt;
    DeviceIdentity identity;
    identity.rdev = std::uint64_t(node.st_rdev);
    identity.ctimeSec = std::int64_t(node.st_ctim.tv_sec);
    identity.ctimeNsec = std::int64_t(node.st_ctim.tv_nsec);
    std::error_code ec;
    // The tree lists ttys by their kernel names, so a link to the node has to be followed to its
    // target before the name is looked up.
    const fs::path real = fs::canonical(device, ec);
    if (!ec)
        identity.usb =
            usbOf(sysRoot, real.filename().string(), identity.rdev, S_ISCHR(node.st_mode));
    return identity;
#endif
}

// With USB details on both sides the node's number and times are ignored, since plugging in again
// makes a new node. An adapter with a serial number may also change sockets and still match.
bool sameBoard(const DeviceIdentity &before, const DeviceIdentity &now)
{
    if (before.usb && now.usb) {
        const auto &a = *before.usb;
        const auto &b = *now.usb;
        if (a.vendor != b.vendor || a.product != b.product || a.interface != b.interface ||
            a.serial != b.serial)
            return false;
        // Without a serial number two adapters of a model are told apart by their socket alone.
        return !a.serial.empty() || a.path == b.path;
    }
    // Reached when either side lacks USB details. A node made anew can get the same number, so the
    // change time has to match as well.
    return before.rdev == now.rdev && before.ctimeSec == now.ctimeSec &&
           before.ctimeNsec == now.ctimeNsec;
}

// Wording for people to read; deviceRecord writes the form that parseDeviceRecord can read back.
std::string describeDevice(const DeviceIdentity &identity)
{
    if (identity.usb) {
        const auto &usb = *identity.usb;
        std::string text = "USB " + hex4(usb.vendor) + ':' + hex4(usb.product);
        text += usb.serial.empty() ? std::string(" without serial number")
                                   : " serial " + encode(usb.serial);
        text += " in socket " + usb.path;
        if (!usb.interface.empty() && usb.interface != "1.0")
            text += " interface " + usb.interface;
        return text;
    }
    std::string text = "device " + std::to_string(deviceMajor(identity.rdev)) + ':' +
                       std::to_string(deviceMinor(identity.rdev)) + ", its node made ";
    const std::time_t seconds = std::time_t(identity.ctimeSec);
    std::tm local{};
#ifdef _WIN32
    // This function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // To the nanosecond: two pseudo-terminals made within a millisecond differ there alone.
    char fraction[16];
    // Padded to nine digits, so 5000 nanoseconds show as ".000005000".
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(identity.ctimeNsec));
    return text + when + fraction;
}

std::string deviceRecord(const DeviceIdentity &identity)
{
    // The part after the dot is a plain count of nanoseconds, unpadded: "1000.5" means 5
    // nanoseconds, not half a second. The parser reads it the same way. A full record looks like
    // "device 48128 1000.5 usb 1a2b:0042 1-1.2 1.0 serial=A%20B".
    std::string line = "device " + std::to_string(identity.rdev) + ' ' +
                       std::to_string(identity.ctimeSec) + '.' + std::to_string(identity.ctimeNsec);
    if (identity.usb) {
        const auto &usb = *identity.usb;
        // The "-" holds the place of an empty interface, so the number of words stays fixed.
        line += " usb " + hex4(usb.vendor) + ':' + hex4(usb.product) + ' ' + encode(usb.path) +
                ' ' + (usb.interface.empty() ? std::string("-") : encode(usb.interface));
        if (!usb.serial.empty())
            line += " serial=" + encode(usb.serial);
    }
    return line;
}

// Any departure from the written form gives an empty result, never a partly filled identity.
std::optional<DeviceIdentity> parseDeviceRecord(const std::string &line)
{
    const auto w = words(line);
    // Three words are a node alone, seven add the USB details, and eight add a serial number.
    if ((w.size() != 3 && w.size() != 7 && w.size() != 8) || w[0] != "device")
        return std::nullopt;
    DeviceIdentity identity;
    const auto rdev = number<std::uint64_t>(w[1]);
    const std::size_t dot = w[2].find('.');
    if (!rdev || dot == std::string_view::npos)
        return std::nullopt;
    const auto seconds = number<std::int64_t>(w[2].substr(0, dot));
    const auto nanoseconds = number<std::int64_t>(w[2].substr(dot + 1));
    if (!seconds || !nanoseconds || *nanoseconds < 0 || *nanoseconds >= 1'000'000'000)
        return std::nullopt;
    identity.rdev = *rdev;
    identity.ctimeSec = *seconds;
    identity.ctimeNsec = *nanoseconds;
    if (w.size() == 3)
        return identity;
    // The length is tested first, so the index and the cuts below stay inside the word.
    if (w[3] != "usb" || w[4].size() != 9 || w[4][4] != ':')
        return std::nullopt;
    const auto vendor = number<std::uint16_t>(w[4].substr(0, 4), 16);
    const auto product = number<std::uint16_t>(w[4].substr(5), 16);
    const auto path = decode(w[5]);
    const auto interface = w[6] == "-" ? std::optional<std::string>("") : decode(w[6]);
    if (!vendor || !product || !path || !interface)
        return std::nullopt;
    DeviceIdentity::Usb usb{*vendor, *product, {}, *path, *interface};
    if (w.size() == 8) {
        constexpr std::string_view kSerial = "serial=";
        const auto serial =
            w[7].starts_with(kSerial) ? decode(w[7].substr(kSerial.size())) : std::nullopt;
        // deviceRecord leaves out an empty serial number, so a record that spells one out is not
        // accepted.
        if (!serial || serial->empty())
            return std::nullopt;
        usb.serial = *serial;
    }
    identity.usb = std::move(usb);
    return identity;
}

// Looks for a process that has this device as its controlling terminal. If procRoot cannot be
// listed, the answer is false.
bool isControllingTerminal([[maybe_unused]] std::uint64_t rdev,
                           [[maybe_unused]] const fs::path &procRoot)
{
#ifdef _WIN32
    return false;
#else
    // The kernel's tty_nr packs the major in bits 8 to 15 and the minor in bits 0 to 7 and 20 to
    // 31.
    const unsigned wantedMajor = deviceMajor(rdev);
    const unsigned wantedMinor = deviceMinor(rdev);
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process directories are named by their number; entries such as "self" are passed over.
        if (name.empty() || !number<unsigned long>(name))
            continue;
        // A process may end during the walk; its line then comes back empty, has no ')' and is
        // skipped.
        const std::string stat = firstLine(it->path() / "stat");
        // "pid (command) state ppid pgrp session tty_nr ...": the command may hold anything.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Counted from after the command, state is field 0 and tty_nr field 4. The views stay
        // valid because stat lives until the end of this round.
        const auto fields = words(std::string_view(stat).substr(close + 1));
        if (fields.size() < 5)
            continue;
        const auto ttyNr = number<long long>(fields[4]);
        // Zero means the process has no controlling terminal.
        if (!ttyNr || *ttyNr == 0)
            continue;
        const auto packed = std::uint64_t(*ttyNr);
        const unsigned ttyMajor = unsigned((packed >> 8) & 0xfff);
        // The minor's upper bits move down by 12 to sit above its low byte. For 0x10882c the major
        // is 0x88, 136, and the minor is 0x2c with 0x100, 300.
        const unsigned ttyMinor = unsigned((packed & 0xff) | ((packed >> 12) & 0xfff00));
        if (ttyMajor == wantedMajor && ttyMinor == wantedMinor)
            return true;
    }
    return false;
#endif
}

} // namespace tervalo
