// SPDX-License-Identifier: MIT
#pragma once
// The real window, in process, with a pseudo-terminal as port 5 and a throwaway configuration
// folder; message boxes are read and dismissed as an operator would.

#include "config_dir.h"
#include "form1.h"
#include "image_box.h"
#include "pseudo_terminal.h"
#include "settings_store.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <memory>

struct SeenMessage
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format;
};

// Dismisses every modal message box that opens while it lives, noting what it showed.
class MessageCatcher : public QObject
{
public:
    MessageCatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageCatcher::poll);
        m_timer.start(5);
    }
    QList<SeenMessage> seen;
    QStringList texts() const
    {
        QStringList all;
        for (const auto &message : seen)
            all << message.text;
        return all;
    }
    QList<int> numbers() const
    {
        QList<int> all;
        for (const auto &message : seen)
            all << message.text.section(QLatin1Char(' '), 0, 0).toInt();
        return all;
    }

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        seen.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                     box->textFormat()});
        box->button(QMessageBox::Ok)->click();
    }
    QTimer m_timer;
};

// One configuration folder per test program: QSettings fixes its folder at first use.
inline ConfigDir &sharedConfig()
{
    static ConfigDir config;
    return config;
}

inline QSettings storeFile()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Tervalo", "Tervalo");
}

inline QVariant stored(const char *key)
{
    QSettings settings = storeFile();
    settings.sync();
    return settings.value(QStringLiteral("Acces/") + QLatin1String(key));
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
            QSettings settings = storeFile();
            settings.clear();
            if (!storedPort.isNull())
                settings.setValue("Acces/PortS", storedPort);
            settings.sync();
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
