// SPDX-License-Identifier: MIT
#pragma once
// What every test of the real window needs besides the window itself: a catcher that reads and
// dismisses message boxes as an operator would, the settings store seen from outside (as text and
// as values), and the command lines as bytes. Header-only: only tests that link the widgets use it.

#include "settings_store.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <optional>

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
    // Polls every `intervalMs` for a modal box; 0 polls at every turn of the event loop.
    explicit MessageCatcher(int intervalMs = 1)
    {
        m_timer.setInterval(intervalMs);
        connect(&m_timer, &QTimer::timeout, this, &MessageCatcher::poll);
        m_timer.start();
    }

    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    void setInterval(int ms) { m_timer.setInterval(ms); }

    QList<SeenMessage> seen; // in the order shown
    QStringList texts;       // the text of each box
    QStringList titles;      // the caption of each box

    // The number each text starts with (the failure number), -1 for a text without one.
    QList<int> numbers() const
    {
        static const QRegularExpression leading(QStringLiteral("^(-?\\d+) "));
        QList<int> result;
        for (const QString &text : texts) {
            const auto match = leading.match(text);
            result << (match.hasMatch() ? match.captured(1).toInt() : -1);
        }
        return result;
    }
    void clear()
    {
        seen.clear();
        texts.clear();
        titles.clear();
    }

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        seen.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                     box->textFormat()});
        texts << box->text();
        titles << box->windowTitle();
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->accept();
    }
    QTimer m_timer;
};

// The store file of the user whose configuration folder XDG_CONFIG_HOME names.
inline QString storePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Tervalo/Tervalo.conf");
}

// The store file as bytes; empty when there is none.
inline QByteArray storeText()
{
    QFile file(storePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts `text` into the store file as a person with an editor would; null removes the file.
inline bool writeStoreText(const QByteArray &text)
{
    const QString path = storePath();
    QFile::remove(path);
    if (text.isNull())
        return !QFileInfo::exists(path);
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// What the program itself reads from section "Acces"; null when the key is absent.
inline QVariant stored(const char *key)
{
    // No text the program writes ends in this, so it stands for "nothing stored".
    static const QString absent = QStringLiteral("\x01absent\x01");
    const QString value = tervalo::SettingsStore().read(key, absent);
    return value == absent ? QVariant() : QVariant(value);
}

// One command line as the board receives it.
inline QByteArray line(int first, int relay, int last)
{
    const char bytes[] = {char(first), char(relay), char(last)};
    return QByteArray(bytes, 3);
}

// The store as QSettings sees it: how earlier versions of the program wrote it.
inline QSettings storeFile()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Tervalo", "Tervalo");
}
