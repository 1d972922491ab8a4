// SPDX-License-Identifier: MIT
// The registry operations of Windows: the advapi32 functions themselves.

#include "registry_api.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tervalo::reg {

static_assert(kSuccess == ERROR_SUCCESS && kFileNotFound == ERROR_FILE_NOT_FOUND &&
              kAccessDenied == ERROR_ACCESS_DENIED && kInvalidHandle == ERROR_INVALID_HANDLE &&
              kInvalidParameter == ERROR_INVALID_PARAMETER && kMoreData == ERROR_MORE_DATA);
static_assert(kTypeSz == REG_SZ && kTypeBinary == REG_BINARY && kTypeDword == REG_DWORD);
static_assert(kKeyRead == KEY_READ && kKeySetValue == KEY_SET_VALUE);
static_assert(sizeof(DWORD) == sizeof(std::uint32_t));

namespace {

// Handles travel as 32-bit values; Windows keeps the significant bits of a registry handle in
// the low 32, and the predefined roots are sign-extended (0x80000002 is HKEY_LOCAL_MACHINE).
HKEY toHkey(Key key)
{
    return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(key)));
}

Key fromHkey(HKEY key)
{
    return static_cast<Key>(reinterpret_cast<ULONG_PTR>(key));
}

Status openKey(Key root, const char *subKey, std::uint32_t options, std::uint32_t samDesired,
               Key *result)
{
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(toHkey(root), subKey, options, samDesired, &opened);
    if (result)
        *result = status == ERROR_SUCCESS ? fromHkey(opened) : 0;
    return status;
}

Status queryValue(Key key, const char *valueName, std::uint32_t *reserved, std::uint32_t *type,
                  std::uint8_t *data, std::uint32_t *dataSize)
{
    // DWORD is unsigned long here, so the places pass through copies.
    DWORD reservedCopy = reserved ? *reserved : 0;
    DWORD typeCopy = type ? *type : 0;
    DWORD sizeCopy = dataSize ? *dataSize : 0;
    const LONG status =
        RegQueryValueExA(toHkey(key), valueName, reserved ? &reservedCopy : nullptr,
                         type ? &typeCopy : nullptr, data, dataSize ? &sizeCopy : nullptr);
    if (type)
        *type = typeCopy;
    if (dataSize)
        *dataSize = sizeCopy;
    return status;
}

Status closeKey(Key key)
{
    return RegCloseKey(toHkey(key));
}

} // namespace

const Api &platformApi()
{
    static const Api api{openKey, queryValue, closeKey};
    return api;
}

} // namespace tervalo::reg
