// SPDX-License-Identifier: MIT
#include "startup.h"

#include "numbers.h"

#include <string_view>

namespace Startup {

using namespace tervalo::reg;

namespace {

constexpr int kLastEntry = 254; // the scan index is one byte and stops short of 255
constexpr std::int64_t kHighestPort = 255;

// The text the scan reads: a text as it is, an integer in decimal, nothing as the empty text.
std::string valueText(const RegistryValue &value)
{
    if (const auto *text = std::get_if<std::string>(&value))
        return *text;
    if (const auto *number = std::get_if<std::int32_t>(&value))
        return std::to_string(*number);
    return {};
}

} // namespace

std::uint8_t FindVcpPort()
{
    try {
        return FindVcpPort(platformApi());
    } catch (...) {
        return 0;
    }
}

std::uint8_t FindVcpPort(const Api &api)
{
    return scanVcpPorts(kLocalMachine, kSerialCommKey, api);
}

std::uint8_t scanVcpPorts(Key root, const std::string &keyPath, const Api &api)
{
    std::uint8_t result = 0;
    try {
        for (int i = 0; i <= kLastEntry; ++i) {
            const RegistryValue value =
                ReadRegistryValue(root, keyPath, kVcpEntryPrefix + std::to_string(i), api);
            // Entries read "COMn": the first three characters are skipped unread and at most
            // three digits follow.
            const std::string text = valueText(value);
            const std::string_view digits =
                text.size() >= 4 ? std::string_view(text).substr(3, 3) : std::string_view();
            const auto number =
                tervalo::roundHalfEven<std::int64_t>(tervalo::leadingNumber(digits));
            // A number beyond one byte ends the run like a missing entry rather than overflow.
            if (!number || *number < 1 || *number > kHighestPort)
                break;
            result = static_cast<std::uint8_t>(*number);
        }
    } catch (...) {
        // Whatever went wrong, the run found so far stands.
    }
    return result;
}

RegistryValue ReadRegistryValue(Key root, const std::string &keyPath, const std::string &valueName,
                                const Api &api)
{
    RegistryValue value;
    Key key = 0;
    // Read access only: asking for more is refused to standard users on HKEY_LOCAL_MACHINE.
    // A failed open leaves the handle 0, and the query then fails and leaves the value empty.
    try {
        api.openKey(root, keyPath.c_str(), 0, kKeyRead, &key);
    } catch (...) {
    }
    QueryRegistryValue(key, valueName, value, api);
    try {
        api.closeKey(key);
    } catch (...) {
    }
    return value;
}

Status QueryRegistryValue(Key key, const std::string &valueName, RegistryValue &value,
                          const Api &api)
{
    // On a failure the status of the last query made is the answer (0 when none was made).
    Status status = kSuccess;
    try {
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        status = api.queryValue(key, valueName.c_str(), nullptr, &type, nullptr, &size);
        if (status != kSuccess)
            return status;

        if (type == kTypeSz) {
            // The size asked for first may be more than the text needs; the second answer is
            // the one that counts, and it includes the terminating NUL.
            std::string buffer(size, '\0');
            status = api.queryValue(key, valueName.c_str(), nullptr, &type,
                                    reinterpret_cast<std::uint8_t *>(buffer.data()), &size);
            if (status == kSuccess)
                value = buffer.substr(0, size);
            else
                value = std::monostate{};
            return status;
        }
        if (type == kTypeDword) {
            std::int32_t number = 0;
            size = sizeof number;
            status = api.queryValue(key, valueName.c_str(), nullptr, &type,
                                    reinterpret_cast<std::uint8_t *>(&number), &size);
            if (status == kSuccess)
                value = number;
            return status;
        }
        return -1;
    } catch (...) {
        return status;
    }
}

} // namespace Startup
