// SPDX-License-Identifier: MIT
#pragma once
// Relay control wired to a recording panel and a real pseudo-terminal mapped as port 5: what
// the window would show is recorded, what the board would receive is read at the master side.

#include "config_dir.h"
#include "pseudo_terminal.h"
#include "relay_control.h"

#include <QStringList>

#include <array>
#include <stdexcept>
#include <vector>

class RecordingPanel : public tervalo::RelayControl::Panel
{
public:
    using Line = tervalo::RelayControl::Line;

    QString port = QStringLiteral("5");
    QString settings = QStringLiteral("9600,N,8,1");
    std::array<QString, 3> onLine{QStringLiteral("255"), QStringLiteral("1"), QStringLiteral("1")};
    std::array<QString, 3> offLine{QStringLiteral("255"), QStringLiteral("1"), QStringLiteral("0")};
    std::vector<tervalo::RuntimeError> faults;
    // Everything the window was asked to do, in order: "fault 8002", "reset", "on 3", "off 3".
    QStringList events;
    std::array<int, 8> shown{-1, -1, -1, -1, -1, -1, -1, -1}; // -1 never shown, 0 off, 1 on
    std::array<bool, 8> unknown{}; // shown as unknown (as off, greyed) since it was last shown
    tervalo::RelayControl *control = nullptr;
    // A fault inside a step: writing this text into a relay number slot throws.
    QString throwOnSlot;

    QString portNumberText() const override { return port; }
    QString settingsText() const override { return settings; }
    void showFault(const tervalo::RuntimeError &error) override
    {
        faults.push_back(error);
        events << QStringLiteral("fault %1").arg(error.number);
    }
    void resetIndicators() override
    {
        events << QStringLiteral("reset");
        if (control)
            control->setAllIndicators(false);
    }
    QString lineText(Line line, int field) const override
    {
        return line == Line::On ? onLine.at(field) : offLine.at(field);
    }
    void setLineText(Line line, int field, const QString &text) override
    {
        if (field == tervalo::RelayControl::kNumberSlot && !throwOnSlot.isNull() &&
            text == throwOnSlot)
            throw std::runtime_error("the window failed");
        (line == Line::On ? onLine : offLine).at(field) = text;
    }
    void showIndicator(int index, bool on) override
    {
        unknown.at(index) = false;
        shown.at(index) = on ? 1 : 0;
        events << QStringLiteral("%1 %2").arg(on ? "on" : "off").arg(index + 1);
    }
    void showUnknown(int index) override
    {
        showIndicator(index, false);
        unknown.at(index) = true;
    }
    void showReadFromBoard(int index, bool on) override
    {
        events << QStringLiteral("read %1 %2").arg(on ? "on" : "off").arg(index + 1);
        showIndicator(index, on);
    }
    void showAnswering(bool now, const tervalo::RuntimeError &) override
    {
        answering = now;
        events << QStringLiteral("answering %1").arg(now ? 1 : 0);
    }
    bool answering = true; // as the board was last said to answer
    QList<int> faultNumbers() const
    {
        QList<int> numbers;
        for (const auto &fault : faults)
            numbers << fault.number;
        return numbers;
    }
};

struct RelayRig
{
    static constexpr int kPort = 5;

    ConfigDir config;
    Pty pty;
    // The fixed scheme points into a folder that does not exist, so no test touches a real port.
    tervalo::PortMap map{config.path().toStdString(), "/nonexistent-tervalo-dev"};
    tervalo::MSComm comm{map};
    RecordingPanel panel;
    tervalo::PortSession session{comm, panel};
    tervalo::RelayControl control{session, panel};

    RelayRig()
    {
        config.mapPort(kPort, pty.slavePath());
        panel.control = &control;
    }
    bool isValid() const { return config.isValid() && pty.isValid(); }
};
