// SPDX-License-Identifier: MIT
#include "sharing_front.h"

#include "endpoint_location.h"
#ifdef TERVALO_SHARING_BUILT_IN
#include "port_sharing.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <algorithm>
#include <cstdio>

using tervalo::RelayControl;

namespace {

// As often as the share of the port itself looks for a holder.
constexpr int kLookIntervalMs = 250;

MakeSharedPort g_builtIn = nullptr;

MakeSharedPort findMaker()
{
#ifdef TERVALO_SHARING_BUILT_IN
    return &tervaloMakeSharedPort;
#elif defined(TERVALO_SHARING_MODULE)
    // Looked for once: beside the program in the build tree, in the library folder once
    // installed. Never unloaded: what it made lives until the program ends.
    static const MakeSharedPort found = [] {
        const QDir here(QCoreApplication::applicationDirPath());
        QString why;
        for (const QString &folder :
             {here.path(), here.filePath(QStringLiteral(TERVALO_SHARING_MODULE_DIR))}) {
            const QString path = QDir(folder).filePath(QStringLiteral(TERVALO_SHARING_MODULE));
            if (!QFileInfo::exists(path))
                continue;
            QLibrary module(path);
            module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
            if (const auto make =
                    reinterpret_cast<MakeSharedPort>(module.resolve(TERVALO_MAKE_SHARED_PORT))) {
                return make;
            }
            why = module.errorString();
            break;
        }
        if (why.isEmpty())
            why = QStringLiteral("%1 is not installed").arg(QStringLiteral(TERVALO_SHARING_MODULE));
        std::fprintf(stderr, "tervalo: this window does not share its port: %s\n", qPrintable(why));
        return MakeSharedPort(nullptr);
    }();
    return found;
#else
    return nullptr;
#endif
}

} // namespace

SharingFront::SharingFront(RelayControl &relays, SharedPort::Hooks hooks, QObject *parent)
    : QObject(parent), m_relays(relays), m_hooks(std::move(hooks))
{
    m_lookTimer.setInterval(kLookIntervalMs);
    connect(&m_lookTimer, &QTimer::timeout, this, &SharingFront::look);
    m_lookTimer.start();
}

SharingFront::~SharingFront()
{
    end();
}

void SharingFront::setBuiltIn(MakeSharedPort make)
{
    g_builtIn = make;
}

bool SharingFront::load()
{
    if (m_port)
        return true;
    if (m_ended)
        return false;
    const MakeSharedPort make = g_builtIn ? g_builtIn : findMaker();
    if (!make) {
        m_lookTimer.stop(); // nothing to look for without it
        return false;
    }
    m_port.reset(make(m_relays, m_hooks));
    m_lookTimer.stop(); // the share of the port looks for holders itself
    // Whatever holds and boxes are open now are the share's too.
    for (int i = 0; i < m_held; ++i)
        m_port->holdRequests();
    for (int i = 0; i < m_boxes; ++i)
        m_port->serveDuringBox(true);
    return true;
}

bool SharingFront::othersInSight() const
{
    const QString device = m_hooks.deviceOfPortField();
    if (device.isEmpty())
        return false;
#ifdef Q_OS_WIN
    // A pipe cannot be looked at without connecting to it.
    return !tervalo::endpoint::endpointAddress(device).isEmpty();
#else
    // The user's own runtime folder, and a service's shared folder.
    const QStringList addresses = tervalo::endpoint::endpointAddresses(device);
    return std::any_of(addresses.begin(), addresses.end(), [](const QString &address) {
        return QFileInfo::exists(address) ||
               QFileInfo::exists(tervalo::endpoint::stateFile(address));
    });
#endif
}

void SharingFront::look()
{
    if (m_port || m_ended || !m_hooks.openDevice().isEmpty())
        return;
    if (othersInSight() && load())
        m_port->sync();
}

void SharingFront::sync()
{
    if (m_ended)
        return;
    if (!m_port && !m_hooks.openDevice().isEmpty())
        load(); // this window holds its device now: others may send their lines here
    if (m_port)
        m_port->sync();
}

void SharingFront::finishForwarding(int ms)
{
    if (m_port)
        m_port->finishForwarding(ms);
}

void SharingFront::end()
{
    m_ended = true;
    m_lookTimer.stop();
    if (m_port)
        m_port->end();
}

void SharingFront::holdRequests()
{
    ++m_held;
    if (m_port)
        m_port->holdRequests();
}

void SharingFront::releaseRequests()
{
    if (m_held > 0)
        --m_held;
    if (m_port)
        m_port->releaseRequests();
}

void SharingFront::serveDuringBox(bool open)
{
    m_boxes = std::max(0, m_boxes + (open ? 1 : -1));
    if (m_port)
        m_port->serveDuringBox(open);
}

bool SharingFront::forward(std::uint64_t ticket, std::uint8_t relay, bool on,
                           const RelayControl::LineBytes &bytes, std::optional<int> forMs)
{
    // Nobody in sight: the line is written here, as before there was sharing.
    if (!m_port && (m_ended || !m_hooks.openDevice().isEmpty() || !othersInSight() || !load()))
        return false;
    return m_port->forward(ticket, relay, on, bytes, forMs);
}

void SharingFront::sent(std::uint8_t relay, bool on, const RelayControl::LineBytes &bytes)
{
    if (m_port)
        m_port->sent(relay, on, bytes);
}

void SharingFront::failed(std::uint8_t relay, bool on, const RelayControl::LineBytes &bytes)
{
    if (m_port)
        m_port->failed(relay, on, bytes);
}
