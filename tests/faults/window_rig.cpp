// SPDX-License-Identifier: MIT
#include "window_rig.h"

#include <QApplication>
#include <QDir>
#include <QtTest>

#include <sys/resource.h>

WindowRig::WindowRig() : m_pty(std::make_unique<Pty>())
{
    m_ports.mapPort(kPort, m_pty->slavePath());
}

WindowRig::~WindowRig()
{
    destroy();
}

void WindowRig::start()
{
    // The fixed scheme points into a folder that does not exist, so no real port is touched.
    Form1::Platform platform{
        tervalo::PortMap(m_ports.path().toStdString(), "/nonexistent-tervalo-dev"),
        [] { return std::uint8_t(kPort); }};
    m_form = std::make_unique<Form1>(std::move(platform));
    m_form->Form_Load();
    m_form->show();
    QApplication::setActiveWindow(m_form.get());
    if (!QTest::qWaitForWindowActive(m_form.get()))
        qWarning("the window did not become active: focus changes will not reach it");
}

void WindowRig::close()
{
    if (m_form)
        m_form->close();
    destroy();
}

void WindowRig::destroy()
{
    m_form.reset();
}

void WindowRig::unplug()
{
    m_pty.reset();
    // The entry is left dangling, but not at the old device's name: the system hands that name
    // to the next pseudo-terminal anyone opens, and another test's device is no device of ours.
    m_ports.mapPort(kPort, m_ports.path() + QStringLiteral("/unplugged"));
}

void WindowRig::replug()
{
    m_pty = std::make_unique<Pty>();
    m_ports.mapPort(kPort, m_pty->slavePath());
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int openDescriptors()
{
    // The listing's own descriptor is counted every time, so counts compare.
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
                   .size());
}
