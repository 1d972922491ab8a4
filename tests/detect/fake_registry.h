// SPDX-License-Identifier: MIT
#pragma once
// One registry key held in memory, behind the three registry operations with their statuses and
// size rules. It counts what the code under test does with it: opens, closes, handles left
// open and the queries of each value.

#include "registry_api.h"

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

struct FakeValue
{
    std::uint32_t type = tervalo::reg::kTypeSz;
    std::string data; // the bytes as stored, a text's NUL included
};

// A REG_SZ value as Windows stores it.
inline FakeValue sz(const std::string &text)
{
    return {tervalo::reg::kTypeSz, text + '\0'};
}

inline FakeValue dword(std::int32_t number)
{
    std::string bytes(sizeof number, '\0');
    std::memcpy(bytes.data(), &number, sizeof number);
    return {tervalo::reg::kTypeDword, bytes};
}

class FakeRegistry
{
public:
    enum class Access
    {
        Granted,
        Refused,  // the key's permissions let this user do nothing
        ReadOnly, // a standard user on HKEY_LOCAL_MACHINE: write rights are refused
        KeyAbsent
    };

    tervalo::reg::Key root = tervalo::reg::kLocalMachine;
    std::string keyPath = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    Access access = Access::Granted;
    std::map<std::string, FakeValue> values;

    // Faults of the second query of a value: the size query reports this many bytes more than
    // the data needs (as an ANSI query of a Unicode-stored text may), the value grows between
    // the two queries, or the query fails outright.
    std::uint32_t sizeOverstatement = 0;
    bool growsAfterSizeQuery = false;
    bool dataQueryThrows = false;

    int opens = 0;
    int closes = 0;
    std::set<tervalo::reg::Key> openHandles;
    std::map<std::string, int> queries;

    int queriesOf(const std::string &name) const
    {
        const auto it = queries.find(name);
        return it == queries.end() ? 0 : it->second;
    }

    tervalo::reg::Api api()
    {
        return {[this](auto... args) { return openKey(args...); },
                [this](auto... args) { return queryValue(args...); },
                [this](auto... args) { return closeKey(args...); }};
    }

    tervalo::reg::Status openKey(tervalo::reg::Key from, const char *path, std::uint32_t,
                                 std::uint32_t access, tervalo::reg::Key *result)
    {
        using namespace tervalo::reg;
        ++opens;
        *result = 0;
        if (from != root || !path || keyPath != path || this->access == Access::KeyAbsent)
            return kFileNotFound;
        if (this->access == Access::Refused)
            return kAccessDenied;
        if (this->access == Access::ReadOnly && (access & (kKeySetValue | kKeyCreateSubKey)))
            return kAccessDenied;
        *result = m_next++;
        openHandles.insert(*result);
        return kSuccess;
    }

    tervalo::reg::Status queryValue(tervalo::reg::Key key, const char *name, std::uint32_t *,
                                    std::uint32_t *type, std::uint8_t *data, std::uint32_t *size)
    {
        using namespace tervalo::reg;
        if (!openHandles.count(key))
            return kInvalidHandle;
        ++queries[name];
        const auto it = values.find(name);
        if (it == values.end())
            return kFileNotFound;
        FakeValue &value = it->second;
        if (type)
            *type = value.type;
        const auto needed = static_cast<std::uint32_t>(value.data.size());
        if (!size)
            return kSuccess;
        if (!data) {
            *size = needed + sizeOverstatement;
            if (growsAfterSizeQuery)
                value.data.insert(0, "X");
            return kSuccess;
        }
        if (dataQueryThrows)
            throw std::runtime_error("query failed");
        if (*size < needed) {
            *size = needed;
            return kMoreData;
        }
        std::memcpy(data, value.data.data(), needed);
        *size = needed;
        return kSuccess;
    }

    tervalo::reg::Status closeKey(tervalo::reg::Key key)
    {
        ++closes;
        return openHandles.erase(key) ? tervalo::reg::kSuccess : tervalo::reg::kInvalidHandle;
    }

private:
    tervalo::reg::Key m_next = 0x40;
};
