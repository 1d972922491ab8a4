// SPDX-License-Identifier: MIT
#include "port_sharing.h"

#include "endpoint_holder.h"
#include "endpoint_location.h"
#include "endpoint_requester.h"

#include <QFileInfo>

#include <algorithm>

using tervalo::Fault;
using tervalo::RelayControl;
namespace endpoint = tervalo::endpoint;

namespace {

// How often a window that does not hold its device looks for a holder to watch, and one that
// serves its device looks whether the port is still open.
constexpr int kWatchIntervalMs = 250;
// A holder is a local program: it connects at once or not at all.
constexpr int kConnectMs = 200;
// How long a line may wait for its turn at a holder; it is never written after that.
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
    if (m_hooks.holderConnection)
        m_hooks.holderConnection(-1, 0);
    m_holder.reset();
    m_requester.reset();
    m_retired.clear();
    if (m_hooks.holderAddress)
        m_hooks.holderAddress(QString());
}

void PortSharing::retireRequester()
{
    if (!m_requester)
        return;
    if (m_hooks.holderConnection)
        m_hooks.holderConnection(-1, 0); // before the retired one's connection is closed
    m_requester->disconnect(this);
    m_retired.push_back(std::move(m_requester));
    scheduleReap();
}

void PortSharing::scheduleReap()
{
    if (m_reapScheduled)
        return;
    m_reapScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_reapScheduled = false;
            // Still inside an answer's box: the answer's end schedules this again.
            if (m_answering == 0)
                m_retired.clear();
        },
        Qt::QueuedConnection);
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
    ++m_held;
    applyHold();
}

void PortSharing::releaseRequests()
{
    if (m_held > 0)
        --m_held;
    applyHold();
}

void PortSharing::serveDuringBox(bool open)
{
    m_boxes = std::max(0, m_boxes + (open ? 1 : -1));
    applyHold();
}

void PortSharing::applyHold()
{
    // Every action that runs holds the requests; every box it waits in lets them through.
    if (m_holder)
        m_holder->setSuspended(m_held > m_boxes);
}

void PortSharing::sync()
{
    if (m_ended)
        return;
    const QString device = m_hooks.openDevice();
    // The window's keeper is made anew when its port closes: the holder serves through the
    // one in force.
    if (m_holder && m_hooks.keeper && m_holder->keeper() != m_hooks.keeper())
        m_holder->setKeeper(m_hooks.keeper());
    if (m_holder && m_holder->devicePath() != device) {
        // Closed, or open on another device: the holder leaves what it knew in the state file.
        // That is this window's own knowledge, already shown; where a line failed the window
        // shows what the relay showed before, and the file is not taken over it.
        const QString held = m_holder->devicePath();
        m_holder.reset();
        noteStateFiles(held);
    }
    if (device.isEmpty() || m_holder)
        return;
    // This window now holds the device: whoever watched another holder of it watches here.
    if (m_requester && !m_requester->isBusy())
        retireRequester();
    if (m_hooks.holderAddress)
        m_hooks.holderAddress(QString());
    m_holder = std::make_unique<endpoint::Holder>(device, [this](const endpoint::SwitchLine &line) {
        const Fault result = m_hooks.writeLine(line.on, line.bytes);
        // The line may have closed the port (a lost device): stop serving once it returns.
        QMetaObject::invokeMethod(this, &PortSharing::sync, Qt::QueuedConnection);
        return result;
    });
    connect(m_holder.get(), &endpoint::Holder::lineSwitched, this, &PortSharing::follow);
    m_holder->setRelayCount(m_relays.relayCount());
    // Peers' lines keep the window's rules and timed lines, as the window's own do; the lines
    // the keeper writes of its own are told to watchers by the holder.
    if (m_hooks.keeper)
        m_holder->setKeeper(m_hooks.keeper());
    applyHold();
    // Without an endpoint the window goes on alone, as before there was sharing.
    if (m_holder->serve()) {
        // The line that opened the port went out before the holder was there: what the window
        // shows is what it knows.
        endpoint::RelayStates known;
        for (int index = 0; index < RelayControl::kRelays; ++index) {
            const QString &marker = m_relays.marker(index);
            if (!marker.isEmpty())
                known[std::size_t(index)] = marker == QLatin1String("1");
        }
        m_holder->setKnownStates(known);
    }
}

void PortSharing::follow(const endpoint::SwitchLine &line)
{
    m_relays.showSwitched(line.relay, line.on);
}

bool PortSharing::connectTo(const QString &device, int timeoutMs)
{
    if (m_requester && m_requester->devicePath() == device && m_requester->isConnected())
        return true;
    if (m_requester && m_requester->isBusy())
        return false; // its line's outcome comes first
    if (m_holder)
        return false; // this window serves the device itself
    retireRequester();
    if (m_hooks.holderAddress)
        m_hooks.holderAddress(QString());
    if (device.isEmpty())
        return false;
    auto requester = std::make_unique<endpoint::Requester>(device);
    if (!requester->connectToHolder(timeoutMs))
        return false;
    connect(requester.get(), &endpoint::Requester::lineSwitched, this, &PortSharing::follow);
    connect(requester.get(), &endpoint::Requester::statesKnown, this,
            [this](const endpoint::RelayStates &states) {
                for (std::size_t i = 0; i < states.size(); ++i)
                    m_relays.showKnown(int(i), states[i]);
            });
    connect(requester.get(), &endpoint::Requester::answered, this,
            [this](const endpoint::Requester::Result &result) {
                using Outcome = endpoint::Requester::Result::Outcome;
                if (m_queue.empty())
                    return;
                if (result.outcome == Outcome::NotTaken && !m_queue.front().deadline.hasExpired())
                    return schedulePump(); // not sent: tried again, here if nobody holds it now
                // The box may wait for a person while the watch connects anew: the requester
                // that is inside this signal must outlive it.
                ++m_answering;
                if (result.fault && m_hooks.showFault)
                    m_hooks.showFault(*result.fault);
                --m_answering;
                if (!m_retired.empty())
                    scheduleReap();
                settle(result.outcome == Outcome::Unknown ? RelayControl::Outcome::Unknown
                       : result.fault                     ? RelayControl::Outcome::Failed
                                                          : RelayControl::Outcome::WentOut);
            });
    connect(requester.get(), &endpoint::Requester::holderGone, this, [this] {
        retireRequester(); // it is inside its own signal now
        if (m_hooks.holderAddress)
            m_hooks.holderAddress(QString());
        schedulePump();
    });
    m_requester = std::move(requester);
    if (m_hooks.holderAddress)
        m_hooks.holderAddress(m_requester->address());
    // The watch's connection is never dropped by the holder: the last switch-off uses it.
    if (m_hooks.holderConnection) {
        const endpoint::Requester *current = m_requester.get();
        m_requester->setConnectionHook([this, current](qintptr descriptor, int owed) {
            if (current == m_requester.get())
                m_hooks.holderConnection(descriptor, owed);
        });
    }
    m_requester->watch();
    return true;
}

void PortSharing::watchHolder()
{
    if (m_ended || m_held > m_boxes)
        return;
    if (m_holder) {
        // A device that went away closes the port by itself: then it is no longer served.
        sync();
        if (m_holder)
            return;
    }
    if (!m_hooks.openDevice().isEmpty())
        return;
    const QString device = m_hooks.deviceOfPortField();
    if (!connectTo(device, 0)) {
        followStateFile(device);
    } else if (!m_requester->isWatching() && !m_requester->isWatchAsked()) {
        // The holder refused the watch (it has too many watchers): what it knows is in its
        // state file meanwhile, and the watch is asked for again, never behind a line on its
        // way (the watch's answer must come first).
        followStateFile(device);
        if (!m_requester->isBusy())
            m_requester->watch();
    }
}

bool PortSharing::noteStateFiles(const QString &device)
{
    bool changed = false;
    for (const QString &address : endpoint::endpointAddresses(device)) {
        const QFileInfo file(endpoint::stateFile(address));
        const QDateTime modified = file.exists() ? file.lastModified() : QDateTime();
        if (modified != m_stateFileSeen.value(address)) {
            m_stateFileSeen.insert(address, modified);
            changed = true;
        }
    }
    return changed;
}

void PortSharing::followStateFile(const QString &device)
{
    // A holder that came and went while this window was not connected (a tervalo-switch call
    // takes milliseconds) left what it knew beside its endpoint: the user's own, or a service's
    // in the shared folder. The newest of them is what the device was last told, unknown
    // relays included; it is read again only when one of them has changed.
    if (device.isEmpty() || !noteStateFiles(device))
        return;
    if (const auto left = endpoint::newestLeftStates(endpoint::endpointAddresses(device), device)) {
        for (std::size_t i = 0; i < left->states.size(); ++i)
            m_relays.showKnown(int(i), left->states[i]);
    }
}

bool PortSharing::forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                          const RelayControl::LineBytes &bytes, std::optional<int> forMs)
{
    if (m_ended)
        return false;
    if (m_holder)
        sync(); // a port closed by a lost device is no longer served, not even to this window
    if (m_queue.empty()) {
        // Nothing on its way: the line goes to a holder when there is one, else it is written
        // here as before there was sharing.
        if (!m_hooks.openDevice().isEmpty() || !connectTo(m_hooks.deviceOfPortField(), kConnectMs))
            return false;
    }
    const QDeadlineTimer deadline = m_closing ? m_closingDeadline : QDeadlineTimer(kAnswerMs);
    m_queue.push_back(Queued{ticket, relay, on, bytes, deadline, forMs});
    schedulePump(); // never from here: relay control records the line when this returns
    return true;
}

void PortSharing::schedulePump()
{
    if (m_pumpScheduled || m_ended)
        return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpScheduled = false;
            pump();
        },
        Qt::QueuedConnection);
}

void PortSharing::pump()
{
    if (m_queue.empty() || (m_requester && m_requester->isBusy()))
        return;
    const Queued &next = m_queue.front();
    if (!m_hooks.openDevice().isEmpty()) {
        writeHereNow(); // this window holds the device now
        return;
    }
    if (connectTo(m_hooks.deviceOfPortField(), kConnectMs) &&
        m_requester->request(endpoint::SwitchLine{next.relay, next.on, next.bytes}, next.deadline,
                             next.forMs))
        return;
    if (next.deadline.hasExpired()) {
        if (m_hooks.showFault)
            m_hooks.showFault(tervalo::RuntimeError{
                tervalo::errc::NotTaken, "No Tervalo program that holds the device took the "
                                         "line in time: it was not sent"});
        settle(RelayControl::Outcome::Failed);
        return;
    }
    writeHereNow(); // nobody holds the device now: it is this window's to open
}

void PortSharing::writeHereNow()
{
    const Queued next = m_queue.front();
    bool asAsked = true;
    const Fault fault = m_hooks.writeHere(next.on, next.bytes, next.forMs, &asAsked);
    if (!fault && asAsked)
        sent(next.relay, next.on, next.bytes);
    // A line the keeper wrote otherwise ("all on" beside interlock groups) was told line by
    // line as it went: the relays show what those said, not what the line asked for.
    settle(fault || !asAsked ? RelayControl::Outcome::Failed : RelayControl::Outcome::WentOut);
}

void PortSharing::settle(RelayControl::Outcome outcome)
{
    if (m_queue.empty())
        return;
    const std::uint64_t ticket = m_queue.front().ticket;
    m_queue.pop_front();
    m_relays.forwarded(ticket, outcome);
    if (!m_queue.empty())
        schedulePump();
}

void PortSharing::finishForwarding(int ms)
{
    m_closing = true;
    m_closingDeadline = QDeadlineTimer(ms);
    for (Queued &line : m_queue) {
        if (line.deadline.remainingTime() > ms)
            line.deadline = m_closingDeadline;
    }
    // Each turn settles one line: its answer is waited for, or it is written here.
    for (std::size_t turns = 0; !m_queue.empty() && turns < 4 * m_queue.size() + 4; ++turns) {
        if (m_requester && m_requester->isBusy())
            m_requester->waitForAnswer();
        else
            pump();
    }
}

void PortSharing::sent(std::uint8_t relay, bool on, const RelayControl::LineBytes &bytes)
{
    if (isServing())
        m_holder->announce(endpoint::SwitchLine{relay, on, bytes});
}

void PortSharing::read(const std::array<bool, RelayControl::kRelays> &relays)
{
    if (!isServing())
        return;
    m_holder->announceRead(relays);
}

void PortSharing::failed(std::uint8_t relay, bool on, const RelayControl::LineBytes &bytes)
{
    if (isServing())
        m_holder->announceFailed(endpoint::SwitchLine{relay, on, bytes});
}

SharedPort *tervaloMakeSharedPort(RelayControl &relays, const SharedPort::Hooks &hooks)
{
    return new PortSharing(relays, hooks);
}
