// SPDX-License-Identifier: MIT
#include "settings_store.h"

namespace tervalo {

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
    // A file that cannot be parsed gives the defaults rather than half of its values.
    m_damaged = m_settings.status() == QSettings::FormatError;
}

// The fallback stands in for a missing key or a damaged file; a stored empty string is a valid
// value and is returned as it is.
QString SettingsStore::read(const char *key, const QString &fallback) const
{
    if (m_damaged)
        return fallback;
    const QVariant value = m_settings.value(keyPath(key));
    return value.isValid() ? value.toString() : fallback;
}

Fault SettingsStore::write(const char *key, const QString &value)
{
    m_settings.setValue(keyPath(key), value);
    // setValue() alone only changes the settings in memory; sync() writes them out, so the status
    // checked next covers this write.
    m_settings.sync();
    if (m_settings.status() == QSettings::NoError) {
        // The file has now been written without an error, so read() may use its values again
        // instead of the fallbacks.
        m_damaged = false;
        return std::nullopt;
    }
    return RuntimeError{errc::StoreNotWritable,
                        "Settings cannot be saved: " + location().toStdString() +
                            " cannot be written. Tervalo goes on working, but will not "
                            "remember the port."};
}

} // namespace tervalo
