// SPDX-License-Identifier: MIT
#pragma once
// The real window, in process, with a pseudo-terminal as port 5 and a throwaway configuration
// folder; message boxes are read and dismissed as an operator would.

#include "form1.h"
#include "image_box.h"
#include "settings_store.h"
#include "window_fixture.h"

#include <QApplication>
#include <QSettings>

#include <memory>

#ifdef Q_OS_WIN
// On Windows the window's port is a COM port whose far end the test reads (see com_peer.h), and
// the store is the user's registry.
#include "com_peer.h"

#include <QImageReader>
#include <QStyle>
#include <QStyleFactory>

inline void forgetStore()
{
    QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat)
        .remove(QStringLiteral("Tervalo"));
}

struct FormRig
{
    static constexpr int kPort = 5; // tools/windows-tests.sh links COM5 to the pair

    ComPeer &pty = ComPeer::shared();
    MessageCatcher messages;
    int detections = 0;
    std::unique_ptr<Form1> form;

    explicit FormRig(const QVariant &storedPort = QStringLiteral("5"), std::uint8_t detected = 0,
                     bool load = true, bool keepStore = false)
    {
        pty.drain();
        if (!keepStore) {
            forgetStore();
            if (!storedPort.isNull()) {
                QSettings settings = storeFile();
                settings.setValue("Acces/PortS", storedPort);
                settings.sync();
            }
        }
        Form1::Platform platform{tervalo::PortMap::forUser(), [this, detected] {
                                     ++detections;
                                     return detected;
                                 }};
        form = std::make_unique<Form1>(std::move(platform));
        if (load) {
            form->Form_Load();
            form->show();
        }
    }

    ~FormRig()
    {
        if (form && form->isVisible())
            form->close();
    }
};

inline void initFormTests()
{
    // Under Wine 8 the first reading of Qt's plugin folders after a window has been shown and
    // closed never returns; read them once before the first window.
    QImageReader::supportedImageFormats();
    for (const QString &key : QStyleFactory::keys())
        delete QStyleFactory::create(key);
    if (!ComPeer::shared().isValid())
        qWarning("COM%d, the far end of the window's port, is not open: %s", ComPeer::peerPort(),
                 qPrintable(ComPeer::shared().errorString()));
}
#else
#include "config_dir.h"
#include "pseudo_terminal.h"

// One configuration folder per test program: QSettings fixes its folder at first use.
inline ConfigDir &sharedConfig()
{
    static ConfigDir config;
    return config;
}

struct FormRig
{
    static constexpr int kPort = 5;

    Pty pty;
    MessageCatcher messages;
    int detections = 0;
    std::unique_ptr<Form1> form;

    // `storedPort`: what "PortS" holds before the start (null: nothing; the store is emptied
    // first unless `keepStore`); `detected`: what detection finds.
    explicit FormRig(const QVariant &storedPort = QStringLiteral("5"), std::uint8_t detected = 0,
                     bool load = true, bool keepStore = false)
    {
        ConfigDir &config = sharedConfig();
        if (!keepStore) {
            writeStoreText(QByteArray());
            if (!storedPort.isNull()) {
                QSettings settings = storeFile(); // as earlier versions wrote it
                settings.setValue("Acces/PortS", storedPort);
                settings.sync();
            }
        }
        config.mapPort(kPort, pty.slavePath());
        Form1::Platform platform{
            tervalo::PortMap(config.path().toStdString(), "/nonexistent-tervalo-dev"),
            [this, detected] {
                ++detections;
                return detected;
            }};
        form = std::make_unique<Form1>(std::move(platform));
        if (load) {
            form->Form_Load();
            form->show();
        }
    }
    // The adapter is pulled out: the device goes away and its name with it. (The pseudo-terminal's
    // number is soon given to someone else, so the port must no longer lead there.)
    void unplug()
    {
        pty.closeMaster();
        sharedConfig().mapPort(kPort, sharedConfig().path() + QStringLiteral("/unplugged"));
    }

    ~FormRig()
    {
        if (form && form->isVisible())
            form->close();
    }
};

inline void initFormTests()
{
    sharedConfig().exportAsUserConfig();
}
#endif
