// SPDX-License-Identifier: MIT
// The ports of a Windows machine: every entry of the registry's serial device map, whatever
// adapter made it, with the one port detection proposes.

#include "port_list.h"

#include "port_map.h"
#include "startup.h"

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tervalo::cli {

SystemRoots SystemRoots::fromEnvironment()
{
    return {}; // the registry is the only place looked at
}

int proposedPort(const SystemRoots &)
{
    try {
        return Startup::FindVcpPort();
    } catch (...) {
        return 0; // detection that fails proposes nothing, as at the window's start
    }
}

ListNotes listNotes(const SystemRoots &)
{
    return {};
}

std::vector<ListedPort> listPorts(const SystemRoots &roots)
{
    std::vector<ListedPort> list;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Startup::kSerialCommKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return list;
    const PortMap ports(roots.configDir, roots.devRoot);
    const int proposed = proposedPort(roots);
    // Names of device objects and COM names are short; a longer entry is no port of ours.
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG status =
            RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataSize] = 0;
        const std::string comName(reinterpret_cast<const char *>(data));
        const int port = ports.portFor(comName.c_str());
        if (port == 0)
            continue;
        const std::string entry(name, nameSize);
        list.push_back({port,
                        entry,
                        std::string(),
                        kindOf(entry),
                        std::string(),
                        port == proposed,
                        {},
                        {},
                        {}});
    }
    RegCloseKey(key);
    std::sort(list.begin(), list.end(),
              [](const ListedPort &a, const ListedPort &b) { return a.port < b.port; });
    return list;
}

} // namespace tervalo::cli
