// SPDX-License-Identifier: MIT
#pragma once
// A device tree laid out as the kernel lays out /sys, with its /dev and a configuration folder
// for the per-user port map, all in a throwaway folder: class/tty/<name> links into devices/,
// and each device's driver link points into bus/<bus>/drivers/.

#include "device_map.h"

#include <QStringList>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

class SysTree
{
public:
    SysTree()
        : m_root(m_dir.path().toStdString()), sys(m_root / "sys"), dev(m_root / "dev"),
          config(m_root / "config")
    {
    }

    // Each tty is "<name> [<driver> <bus> [<type>]]": without a driver it is a tty with no
    // device behind it (a console); type is the serial core's UART type.
    bool build(const QStringList &ttys, const QStringList &links = {})
    {
        try {
            std::filesystem::create_directories(sys / "class" / "tty");
            std::filesystem::create_directories(dev);
            for (const QString &tty : ttys)
                add(tty.split(QLatin1Char(' ')));
            for (const QString &link : links) {
                const QStringList parts = link.split(QLatin1Char(' '));
                mapPort(parts.at(0).toInt(), parts.at(1).toStdString());
            }
            return m_dir.isValid();
        } catch (const std::exception &e) {
            qWarning("fixture: %s", e.what());
            return false;
        }
    }

    void mapPort(int port, const std::string &tty) const
    {
        const std::filesystem::path ports = config / "Tervalo" / "ports";
        std::filesystem::create_directories(ports);
        std::filesystem::create_symlink(dev / tty, ports / ("COM" + std::to_string(port)));
    }

    void unplug(const std::string &tty) const
    {
        std::filesystem::remove(sys / "class" / "tty" / tty);
    }

    std::vector<tervalo::DeviceMapEntry> entries() const
    {
        return tervalo::serialDeviceMap(sys, tervalo::PortMap(config, dev));
    }

private:
    void add(const QStringList &parts) const
    {
        const std::string name = parts.at(0).toStdString();
        const std::filesystem::path device = sys / "devices" / ("dev-" + name);
        const std::filesystem::path ttyDir = device / "tty" / name;
        std::filesystem::create_directories(ttyDir);
        std::filesystem::create_directory_symlink("../../devices/dev-" + name + "/tty/" + name,
                                                  sys / "class" / "tty" / name);
        if (parts.size() >= 3) {
            const std::string driver = parts.at(1).toStdString();
            const std::string bus = parts.at(2).toStdString();
            std::filesystem::create_directories(sys / "bus" / bus / "drivers" / driver);
            std::filesystem::create_directory_symlink("../..", ttyDir / "device");
            std::filesystem::create_directory_symlink("../../bus/" + bus + "/drivers/" + driver,
                                                      device / "driver");
        }
        if (parts.size() >= 4)
            std::ofstream(ttyDir / "type") << parts.at(3).toStdString() << '\n';
        std::ofstream(dev / name).put('\0');
    }

    QTemporaryDir m_dir;
    std::filesystem::path m_root;

public:
    const std::filesystem::path sys;
    const std::filesystem::path dev;
    const std::filesystem::path config;
};
