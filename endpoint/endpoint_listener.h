// SPDX-License-Identifier: MIT
#pragma once
// Where a holder listens: QLocalServer's part, with one difference on Linux. There Qt's server
// closes itself, and removes its endpoint, when a connection cannot be taken for want of a
// descriptor; this one takes its connections itself and survives that: it asks its owner to make
// room (roomNeeded), keeps one descriptor in reserve for the connection that comes then, and
// otherwise tries again a little later, while the connections wait in the system's backlog.
// Elsewhere it is Qt's server.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <deque>
#include <memory>

class QLocalSocket;
class QSocketNotifier;

namespace tervalo::endpoint {

class Listener : public QObject
{
    Q_OBJECT
public:
    explicit Listener(QObject *parent = nullptr);
    ~Listener() override;

    // As QLocalServer's: who may connect (the user, and its group with GroupAccessOption).
    void setSocketOptions(QLocalServer::SocketOptions options);
    void setMaxPendingConnections(int most);
    bool listen(const QString &address);
    void close();
    bool isListening() const;
    QString fullServerName() const;
    QString errorString() const;
    bool hasPendingConnections() const;
    // A connection taken, without a parent; null when none waits.
    QLocalSocket *nextPendingConnection();

signals:
    void newConnection();
    // No descriptor is left for a connection: the owner drops one of its own if it can.
    void roomNeeded();

private:
#ifdef Q_OS_LINUX
    void takeConnections();
    int takeOne();

    int m_fd = -1;
    int m_reserve = -1; // a descriptor kept for a connection when none is left
    qulonglong m_inode = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::deque<QLocalSocket *> m_pending;
    QLocalServer::SocketOptions m_options = QLocalServer::UserAccessOption;
    int m_backlog = 64;
    QString m_address;
    QString m_error;
#else
    QLocalServer m_server;
#endif
};

} // namespace tervalo::endpoint
