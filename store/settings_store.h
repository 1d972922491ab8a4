// SPDX-License-Identifier: MIT
#pragma once
// The per-user settings store: application "Tervalo", section "Acces". On Linux the file
// Tervalo/Tervalo.conf of the user's configuration directory, on Windows the user's registry.
//
// The file keeps the INI form that QSettings reads and writes, but this store reads and writes it
// itself: a value is the text after "=" as written (commas included), lines it does not
// understand are kept, and only a missing or regular file (or a link to one) is ever opened.

#include "runtime_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace tervalo {

namespace store {
inline constexpr char kApplication[] = "Tervalo";
inline constexpr char kSection[] = "Acces";
inline constexpr char kPortKey[] = "PortS";      // the port number, general number form
inline constexpr char kSettingsKey[] = "Setari"; // the settings text, verbatim
// The board kind (board::parseBoard: ff, a0:4, modbus:ADDRESS:RELAYS ...); written only once the
// operator chooses one.
inline constexpr char kBoardKey[] = "Placa";
// How long a Modbus board has to answer, as board::parseAnswerTime reads it ("500" ms); written
// only once the operator chooses one.
inline constexpr char kAnswerTimeKey[] = "Raspuns";
inline constexpr char kDefaultSettings[] = "9600,N,8,1";
// The relay rules of one port (names, longest on-times, interlock groups, pulses), in the text
// keeper/relay_rules.h reads: "Relee5" for port 5. None stored: none kept.
inline constexpr char kRelayRulesKey[] = "Relee";
inline QByteArray relayRulesKey(int port)
{
    return QByteArray(kRelayRulesKey) + QByteArray::number(port);
}
// How long a write waits at most for another program's write to finish.
inline constexpr int kLockWaitMs = 5000;

// The text of a value line's right-hand side, as the store reads it; nothing for a value that
// stands for no text.
std::optional<QString> decodeValue(const QByteArray &raw);
// The right-hand side that gives `text` back, in the form QSettings writes.
QByteArray encodeValue(const QString &text);
} // namespace store

class SettingsStore
{
public:
    SettingsStore();

    // The stored text, or `fallback` when nothing (or nothing readable) is stored. A key that
    // is there with no value gives the empty text, never the fallback.
    QString read(const char *key, const QString &fallback) const;
    // Stores at once, reading, changing and replacing the file under the lock file beside it
    // (Tervalo.conf.lock, the one QSettings takes), so that programs writing at once lose
    // nothing. A store that cannot be saved gives a failure that says where it is. The lock is
    // waited for up to `lockWaitMs`; when another program still holds it then, nothing is
    // written and `lockBusy` (if given) is set.
    Fault write(const char *key, const QString &value, int lockWaitMs = store::kLockWaitMs,
                bool *lockBusy = nullptr);
    // Why the store cannot be used, when it cannot: it is no regular file, it cannot be looked at
    // (a link loop) or it could not be read. Reads then give the defaults and writes leave it as
    // it is. The failure is the one a write gives (8030), naming the file and what is wrong.
    Fault problem() const;
    // The part of problem() that names the file and what is wrong with it ("PATH is a FIFO, and
    // is left as it is"), for a program that only reads the store; empty when nothing is.
    QString problemDetail() const;

    QString location() const;

private:
#ifdef Q_OS_WIN
    QSettings m_settings;
#else
    QString m_path;                    // the user's file, the one written
    QStringList m_fallback;            // read for keys the user's file does not hold
    mutable Fault m_problem;           // what a read found wrong with the user's file
    mutable QString m_problemDetail;   // the same: the file and what is wrong with it
    mutable bool m_readFailed = false; // it is there but could not be read: never replace it
#endif
};

} // namespace tervalo
