// SPDX-License-Identifier: MIT
#pragma once
// The three registry operations port detection needs, as function objects with the parameters,
// statuses and size rules of RegOpenKeyExA, RegQueryValueExA and RegCloseKey. On Windows they are
// the real advapi32 functions; elsewhere a layer of our own lists the serial device map from the
// system's device tree. Tests put in-memory keys behind them.
//
// Plain standard C++: windows.h is included only by the Windows implementation, and the names
// here stay clear of its macros.

#include <cstdint>
#include <functional>

namespace tervalo::reg {

// Key handles are 32-bit values: the predefined roots and small numbers for keys opened.
using Key = std::uint32_t;
// 0 for success, otherwise a Windows error code (or -1 for a value of an unsupported type).
using Status = std::int32_t;

inline constexpr Key kClassesRoot = 0x80000000u;
inline constexpr Key kCurrentUser = 0x80000001u;
inline constexpr Key kLocalMachine = 0x80000002u;

inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kMoreData = 234;

// Value types.
inline constexpr std::uint32_t kTypeSz = 1;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;

// Access masks.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyCreateLink = 0x0020;
inline constexpr std::uint32_t kKeyRead = 0x20019;
// Read, write and create rights together: refused to a standard user on HKEY_LOCAL_MACHINE.
inline constexpr std::uint32_t kKeyReadWrite = 0x2003F;

struct Api
{
    // RegOpenKeyExA(root, subKey, options, samDesired, result)
    std::function<Status(Key, const char *, std::uint32_t, std::uint32_t, Key *)> openKey;
    // RegQueryValueExA(key, valueName, reserved, type, data, dataSize)
    std::function<Status(Key, const char *, std::uint32_t *, std::uint32_t *, std::uint8_t *,
                         std::uint32_t *)>
        queryValue;
    // RegCloseKey(key)
    std::function<Status(Key)> closeKey;
};

// The operations of the platform: advapi32 on Windows, the sysfs device map elsewhere.
const Api &platformApi();

} // namespace tervalo::reg
