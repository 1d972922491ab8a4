// SPDX-License-Identifier: MIT
#include "port_sharing.h"

#include "endpoint_holder.h"
#include "endpoint_requester.h"

using tervalo::Fault;
using tervalo::RelayControl;
namespace endpoint = tervalo::endpoint;

namespace {

// How often a window that does not hold its device looks for a holder to watch, and one that
// serves its device looks whether the port is still open.
constexpr int kWatchIntervalMs = 250;
// A holder is a local program: it connects at once or not at all.
constexpr int kConnectMs = 200;
// A holder writes the line before it answers; a stuck device costs it up to 2 s a byte and a
// reopening.
constexpr int kAnswerMs = 8000;

} // namespace

PortSharing::PortSharing(RelayControl &relays, Hooks hooks, QObject *parent)
    : QObject(parent), m_relays(relays), m_hooks(std::move(hooks))
{
    m_watchTimer.setInterval(kWatchIntervalMs);
    connect(&m_watchTimer, &QTimer::timeout, this, &PortSharing::watchHolder);
    m_watchTimer.start();
}

PortSharing::~PortSharing()
{
    end();
}

void PortSharing::end()
{
    m_ended = true;
    m_watchTimer.stop();
    m_holder.reset();
    m_requester.reset();
    m_gone.reset();
}

bool PortSharing::isServing() const
{
    return m_holder && m_holder->isServing();
}

bool PortSharing::isWatching() const
{
    return m_requester && m_requester->isConnected();
}

void PortSharing::holdRequests()
{
    if (m_held++ == 0 && m_holder)
        m_holder->suspend();
}

void PortSharing::releaseRequests()
{
    if (m_held > 0 && --m_held == 0 && m_holder)
        m_holder->resume();
}

void PortSharing::sync()
{
    if (m_ended)
        return;
    const QString device = m_hooks.openDevice();
    if (m_holder && m_holder->devicePath() != device)
        m_holder.reset(); // closed, or open on another device
    if (device.isEmpty() || m_holder)
        return;
    // This window now holds the device: whoever watched another holder of it watches here.
    m_requester.reset();
    m_holder = std::make_unique<endpoint::Holder>(device, [this](const endpoint::SwitchLine &line) {
        const Fault result = m_hooks.writeLine(line.on, line.bytes);
        // The line may have closed the port (a lost device): stop serving once it returns.
        QMetaObject::invokeMethod(this, &PortSharing::sync, Qt::QueuedConnection);
        return result;
    });
    connect(m_holder.get(), &endpoint::Holder::lineSwitched, this, &PortSharing::follow);
    if (m_held > 0)
        m_holder->suspend();
    // Without an endpoint the window goes on alone, as before there was sharing.
    (void)m_holder->serve();
}

void PortSharing::follow(const endpoint::SwitchLine &line)
{
    m_relays.showSwitched(line.relay, line.on);
}

bool PortSharing::connectTo(const QString &device, int timeoutMs)
{
    if (m_requester && m_requester->devicePath() == device && m_requester->isConnected())
        return true;
    m_requester.reset();
    m_gone.reset();
    if (device.isEmpty())
        return false;
    auto requester = std::make_unique<endpoint::Requester>(device);
    if (!requester->connectToHolder(timeoutMs))
        return false;
    connect(requester.get(), &endpoint::Requester::lineSwitched, this, &PortSharing::follow);
    connect(requester.get(), &endpoint::Requester::holderGone, this, [this] {
        if (m_requester)
            m_gone = std::move(m_requester);
    });
    requester->watch();
    m_requester = std::move(requester);
    return true;
}

void PortSharing::watchHolder()
{
    if (m_ended || m_held > 0)
        return;
    if (m_holder) {
        // A device that went away closes the port by itself: then it is no longer served.
        sync();
        if (m_holder)
            return;
    }
    if (!m_hooks.openDevice().isEmpty())
        return;
    connectTo(m_hooks.deviceOfPortField(), 0);
}

std::optional<Fault> PortSharing::forward(std::uint8_t relay, bool on,
                                          const RelayControl::LineBytes &bytes)
{
    if (m_ended)
        return std::nullopt;
    if (!connectTo(m_hooks.deviceOfPortField(), kConnectMs))
        return std::nullopt;
    const auto result = m_requester->send(endpoint::SwitchLine{relay, on, bytes}, kAnswerMs);
    if (!result.delivered)
        return std::nullopt; // the holder went away: the device is this window's to open
    return result.fault;
}

void PortSharing::sent(std::uint8_t relay, bool on, const RelayControl::LineBytes &bytes)
{
    if (isServing())
        m_holder->announce(endpoint::SwitchLine{relay, on, bytes});
}
