// SPDX-License-Identifier: MIT
// tervalo-switch's look for the program that holds a port's device: --endpoint, and the
// "served at" of --list.

#include "command_line.h"
#include "endpoint_requester.h"
#include "mscomm.h"
#include "switch_main.h"

#include <cstdio>

using namespace tervalo;
using namespace tervalo::cli;
namespace endpoint = tervalo::endpoint;

namespace {

using cmdline::print;

} // namespace

namespace tervalo::cli {

Served servedAt(const QString &device)
{
    if (device.isEmpty())
        return {};
    endpoint::Requester holder(device);
    if (holder.connectToHolder(kConnectMs))
        return {holder.address(), {}};
    return {{}, holder.refusal()};
}

// The device that port `port` names, as an action would open it (empty: none).
QString portDevice(int port, const SystemRoots &roots)
{
    MSComm comm(PortMap(roots.configDir, roots.devRoot));
    return comm.setCommPort(static_cast<std::int16_t>(port)) ? QString() : comm.devicePath();
}

// --endpoint: the endpoint of the program that holds the port's device, for a peer of one's
// own (socat, a script); nothing is opened.
int showEndpoint(std::int16_t port, const SystemRoots &roots)
{
    const QString device = portDevice(port, roots);
    if (device.isEmpty()) {
        print(stderr, QStringLiteral("%1: no Tervalo program holds port %2: it names no device\n")
                          .arg(QLatin1String(kProgram))
                          .arg(port));
        return 1;
    }
    const Served served = servedAt(device);
    if (served.address.isEmpty()) {
        print(stderr, QStringLiteral("%1: no Tervalo program holds port %2 (%3)%4\n")
                          .arg(QLatin1String(kProgram))
                          .arg(port)
                          .arg(device, served.refusal.isEmpty()
                                           ? QString()
                                           : QStringLiteral("; %1").arg(served.refusal)));
        return 1;
    }
    print(stdout, served.address + QLatin1Char('\n'));
    return 0;
}

} // namespace tervalo::cli
