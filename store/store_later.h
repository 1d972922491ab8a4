// SPDX-License-Identifier: MIT
#pragma once
// Saving without waiting for another program's hold on the store: a value that finds the store's
// lock taken is kept, the latest one for its key, and tried again later until it is saved; a
// flush saves what is kept, waiting for the lock as a write always may. The window saves every
// keystroke of its port field this way, so that typing never waits for the lock.

#include "settings_store.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tervalo {

class StoreLater
{
public:
    explicit StoreLater(SettingsStore &store) : m_store(store) {}

    // Saves now unless the lock is taken, and then keeps the value (in place of any kept for the
    // key) for a later attempt. The failure to tell, when there is one: one that waiting cannot
    // mend (the value is not kept), or the lock held longer than a write waits for it.
    Fault save(const char *key, const QString &value);
    // Tries the kept values again, without waiting; a failure as save() gives it.
    Fault retry();
    // Saves the kept values, waiting for the lock up to `waitMs` in all; what is still not saved
    // then is dropped, and its failure given.
    Fault flush(int waitMs = store::kLockWaitMs);

    bool hasPending() const { return !m_pending.empty(); }
    // The value kept for `key`, not yet saved; empty when none is.
    std::optional<QString> pendingValue(const char *key) const;

private:
    // Writes one value; true when it is done with (saved or failed for good).
    bool attempt(const char *key, const QString &value, int waitMs, Fault &fault);

    SettingsStore &m_store;
    // By a copy of the key: a port's key (store::relayRulesKey) is made when it is saved.
    std::vector<std::pair<QByteArray, QString>> m_pending;
    QElapsedTimer m_busySince; // since the lock was first found taken, while values are kept
    bool m_busyTold = false;
};

} // namespace tervalo
