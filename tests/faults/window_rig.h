// SPDX-License-Identifier: MIT
#pragma once
// The real window with a pseudo-terminal plugged in as port 5, driven the way an operator drives
// it. Message boxes are caught as they open, their texts kept and the boxes accepted.

#include "config_dir.h"
#include "form1.h"
#include "image_box.h"
#include "pseudo_terminal.h"
#include "window_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>

class WindowRig
{
public:
    static constexpr int kPort = 5;

    WindowRig();
    ~WindowRig();
    bool isValid() const { return m_ports.isValid() && m_pty && m_pty->isValid(); }

    // Builds the window, loads it and shows it; detection reports port 5.
    void start();
    // The window closes with its shut-down, or is simply destroyed.
    void close();
    void destroy();

    Form1 &form() { return *m_form; }
    Pty &pty() { return *m_pty; }
    bool plugged() const { return m_pty != nullptr; }

    // The adapter is pulled out: its device is gone, the port map entry points nowhere.
    void unplug();
    // A new device under the same port number.
    void replug();

    MessageCatcher messages;

private:
    ConfigDir m_ports; // the port map only; the settings store follows XDG_CONFIG_HOME
    std::unique_ptr<Pty> m_pty;
    std::unique_ptr<Form1> m_form;
};

// CPU time (user and system) the whole process has used so far, in seconds.
double processCpuSeconds();
// Open file descriptors of this process.
int openDescriptors();
