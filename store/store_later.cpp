// SPDX-License-Identifier: MIT
#include "store_later.h"

#include <algorithm>

namespace tervalo {

// Writes a setting at once if the store's lock is free, and otherwise keeps it for later. save()
// and retry() go through attempt() without waiting, and a false from it leaves the value in
// m_pending. All kept keys share one busy clock, which runs until nothing is kept. flush()
// bypasses attempt(), so a lock still held there counts as an ordinary failure.
bool StoreLater::attempt(const char *key, const QString &value, int waitMs, Fault &fault)
{
    bool busy = false;
    Fault result = m_store.write(key, value, waitMs, &busy);
    if (busy) {
        if (!m_busySince.isValid())
            m_busySince.start();
        // As long as a write would have waited, then told once, while the value stays kept.
        if (!m_busyTold && m_busySince.hasExpired(store::kLockWaitMs)) {
            m_busyTold = true;
            if (!fault)
                fault = std::move(result);
        }
        return false;
    }
    if (result && !fault)
        fault = std::move(result);
    return true;
}

Fault StoreLater::save(const char *key, const QString &value)
{
    std::erase_if(m_pending, [key](const auto &kept) { return kept.first == key; });
    Fault fault;
    if (!attempt(key, value, 0, fault))
        m_pending.emplace_back(QByteArray(key), value);
    if (m_pending.empty()) {
        m_busySince.invalidate();
        m_busyTold = false;
    }
    return fault;
}

std::optional<QString> StoreLater::pendingValue(const char *key) const
{
    for (const auto &[kept, value] : m_pending) {
        if (kept == key)
            return value;
    }
    return std::nullopt;
}

Fault StoreLater::retry()
{
    Fault fault;
    std::erase_if(m_pending, [&](const auto &kept) {
        return attempt(kept.first.constData(), kept.second, 0, fault);
    });
    if (m_pending.empty()) {
        m_busySince.invalidate();
        m_busyTold = false;
    }
    return fault;
}

Fault StoreLater::flush(int waitMs)
{
    QElapsedTimer waited;
    waited.start();
    Fault fault;
    for (const auto &[key, value] : std::exchange(m_pending, {})) {
        const int left = std::max(0, waitMs - int(waited.elapsed()));
        Fault result = m_store.write(key.constData(), value, left);
        if (result && !fault)
            fault = std::move(result);
    }
    m_busySince.invalidate();
    m_busyTold = false;
    return fault;
}

} // namespace tervalo
