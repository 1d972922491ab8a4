// SPDX-License-Identifier: MIT
#pragma once
// A device tree (a throwaway /sys) in which the tty named `tty` is a USB serial adapter, for the
// tests that open a real pseudo-terminal and need the program to take it for a USB adapter: its
// node is then found by its name in class/tty ("3" for /dev/pts/3).

#include <QString>

#include <filesystem>
#include <fstream>
#include <system_error>

inline bool plugUsbAdapter(const std::filesystem::path &sys, const std::string &tty,
                           const std::string &vendor = "0403", const std::string &product = "6001",
                           const std::string &serial = "A50285BI")
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path usb = sys / "devices" / "pci0000:00" / "usb1" / "1-1";
    const fs::path port = usb / "1-1:1.0" / "ttyUSB0";
    fs::create_directories(port / "tty" / tty, ec);
    fs::create_directories(sys / "class" / "tty", ec);
    if (ec)
        return false;
    std::ofstream(usb / "idVendor") << vendor << '\n';
    std::ofstream(usb / "idProduct") << product << '\n';
    std::ofstream(usb / "serial") << serial << '\n';
    fs::create_directory_symlink("../..", port / "tty" / tty / "device", ec);
    if (!ec)
        fs::create_directory_symlink(port / "tty" / tty, sys / "class" / "tty" / tty, ec);
    return !ec;
}
