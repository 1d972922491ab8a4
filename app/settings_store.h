// SPDX-License-Identifier: MIT
#pragma once
// The per-user settings store: application "Tervalo", section "Acces". On Linux the file
// Tervalo/Tervalo.conf of the user's configuration directory, on Windows the user's registry.

#include "runtime_error.h"

#include <QSettings>
#include <QString>

namespace tervalo {

namespace store {
inline constexpr char kApplication[] = "Tervalo";
inline constexpr char kSection[] = "Acces";
inline constexpr char kPortKey[] = "PortS";      // the port number, general number form
inline constexpr char kSettingsKey[] = "Setari"; // the settings text, verbatim
inline constexpr char kDefaultSettings[] = "9600,N,8,1";
} // namespace store

class SettingsStore
{
public:
    SettingsStore();

    // The stored text, or `fallback` when nothing (or nothing readable) is stored.
    QString read(const char *key, const QString &fallback) const;
    // Stores at once. A store that cannot be saved gives a failure that says where it is.
    Fault write(const char *key, const QString &value);

    QString location() const { return m_settings.fileName(); }

private:
    QSettings m_settings;
    bool m_damaged = false;
};

} // namespace tervalo
