// SPDX-License-Identifier: MIT
#pragma once
// What the window holds of its port's sharing before it shares anything. Until the window holds
// its device or finds another program holding it, every action costs a look at the file system
// at most; from then on the share of the port (shared_port.h) does the work, loaded then.
//
// A sharing that cannot be loaded leaves the window alone with its port, as a missing folder
// for the endpoint does: the window still switches, and says once on its standard error why it
// does not share.

#include "shared_port.h"

#include <QObject>
#include <QTimer>

#include <memory>

class SharingFront : public QObject, public tervalo::RelayControl::Route
{
    Q_OBJECT
public:
    SharingFront(tervalo::RelayControl &relays, SharedPort::Hooks hooks, QObject *parent = nullptr);
    ~SharingFront() override;

    // For a program or a test that links the sharing in: no module is looked for then.
    static void setBuiltIn(MakeSharedPort make);

    void sync();
    void finishForwarding(int ms);
    void end();
    void holdRequests();
    void releaseRequests();
    void serveDuringBox(bool open);

    bool isServing() const { return m_port && m_port->isServing(); }
    bool isWatching() const { return m_port && m_port->isWatching(); }
    // Whether the sharing is loaded and at work.
    bool isLoaded() const { return m_port != nullptr; }

    // Route
    bool forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                 const tervalo::RelayControl::LineBytes &bytes, std::optional<int> forMs) override;
    bool isForwarding() const override { return m_port && m_port->isForwarding(); }
    void sent(std::uint8_t relay, bool on, const tervalo::RelayControl::LineBytes &bytes) override;
    void failed(std::uint8_t relay, bool on,
                const tervalo::RelayControl::LineBytes &bytes) override;

private:
    // Another program's endpoint, or what one left, for the device the port field names.
    bool othersInSight() const;
    void look();
    // False when the sharing cannot be had.
    bool load();

    tervalo::RelayControl &m_relays;
    SharedPort::Hooks m_hooks;
    std::unique_ptr<SharedPort> m_port;
    QTimer m_lookTimer;
    int m_held = 0;
    int m_boxes = 0;
    bool m_ended = false;
};
