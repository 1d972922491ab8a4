// SPDX-License-Identifier: MIT
// The store on Windows: the current user's registry, HKEY_CURRENT_USER\Software\Tervalo\Tervalo.
#include "settings_store.h"
#include "store_failure.h"

namespace tervalo {

using store::notSaved;

namespace {

QString keyPath(const char *key)
{
    return QLatin1String(store::kSection) + QLatin1Char('/') + QLatin1String(key);
}

} // namespace

SettingsStore::SettingsStore()
    : m_settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(store::kApplication),
                 QLatin1String(store::kApplication))
{
}

QString SettingsStore::location() const
{
    return m_settings.fileName();
}

QString SettingsStore::read(const char *key, const QString &fallback) const
{
    const QVariant value = m_settings.value(keyPath(key));
    return value.isValid() ? value.toString() : fallback;
}

Fault SettingsStore::write(const char *key, const QString &value, int, bool *lockBusy)
{
    if (lockBusy)
        *lockBusy = false; // the registry takes care of writers at once
    m_settings.setValue(keyPath(key), value);
    m_settings.sync();
    if (m_settings.status() == QSettings::NoError)
        return std::nullopt;
    return notSaved(location(), QStringLiteral("cannot be written"));
}

Fault SettingsStore::problem() const
{
    return std::nullopt; // the registry is always there to be read
}

QString SettingsStore::problemDetail() const
{
    return {};
}

} // namespace tervalo
