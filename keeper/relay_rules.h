// SPDX-License-Identifier: MIT
#pragma once
// What a holder enforces for the relays of one port, whoever sends the lines: a name per relay,
// a longest on-time, a default pulse, and interlock groups in which at most one relay is on.
//
// Written as one text, in the per-user store (store::relayRulesKey, one value per port) and in
// the bridge's configuration file: clauses separated by ";", words by blanks.
//
//   1 name=pump longest=10m pulse=2s; 3 name=door pulse=500ms; group 5,6 dead=500ms
//
//   N KEY=VALUE...        relay N (1 to 8): name=NAME, longest=DURATION (the longest it may stay
//                         on), pulse=DURATION (what "pulse" without a time means); a later
//                         clause for the same relay adds to it or replaces its keys
//   group N,M[,...] [dead=DURATION]
//                         an interlock group: at most one of these relays is on; switching one
//                         on first switches the others off and waits the dead time (default
//                         0, at most kLongestDeadMs) from their going off
//
// Durations as durations.h reads them. A name is 1 to kLongestName characters: letters of any
// script, digits 0 to 9, "-", "_" and "."; it begins with a letter (so it is never a number or a
// duration), is no word of the command line or the protocol (reservedWords()), and is unique
// on its port; none of this depends on case, and a name is found in any case. Names stay in
// each program: the sharing protocol is numeric, and a holder tells peers its rules without
// them.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace tervalo::keeper {

inline constexpr int kRelays = 8;
inline constexpr int kLongestName = 32;
inline constexpr int kLongestDeadMs = 5000;

struct RelayRule
{
    QString name;                 // empty: none
    std::optional<int> longestMs; // the longest on-time
    std::optional<int> pulseMs;   // "pulse" without a time

    friend bool operator==(const RelayRule &, const RelayRule &) = default;
};

struct InterlockGroup
{
    std::vector<int> relays; // two or more, ascending
    int deadMs = 0;

    friend bool operator==(const InterlockGroup &, const InterlockGroup &) = default;
};

struct RelayRules
{
    std::array<RelayRule, kRelays> relays{};
    std::vector<InterlockGroup> groups;

    const RelayRule &relay(int number) const { return relays[std::size_t(number - 1)]; }
    RelayRule &relay(int number) { return relays[std::size_t(number - 1)]; }
    // The relay a name names, in any case; empty when none.
    std::optional<int> relayNamed(QStringView name) const;
    // The group relay `number` is in, if any.
    const InterlockGroup *groupOf(int number) const;
    // Whether a holder must keep time for them (a longest on-time or an interlock).
    bool needsKeeping() const;
    bool isEmpty() const;
    // The names given, in relay order.
    QStringList names() const;

    friend bool operator==(const RelayRules &, const RelayRules &) = default;
};

// The words a name may not be: those of the command line and of the protocol.
const QStringList &reservedWords();
// Why `name` cannot name a relay; empty when it can.
QString nameFault(QStringView name);

// Reads a rules text; the message says which clause is wrong and why.
std::variant<RelayRules, QString> parseRules(QStringView text);
// Adds the clauses of `text` to `rules` (a configuration file's lines one by one): the message
// when they cannot be used, `rules` then as it was.
QString addRules(RelayRules &rules, QStringView text);
// The text parseRules reads back; `withNames` false leaves the names out (what a holder tells its
// peers, in ASCII).
QString formatRules(const RelayRules &rules, bool withNames = true);
// The rules in words: "relay 1 (pump) at most 10m on, pulse 2s; relays 5 and 6 interlocked, dead
// time 500ms"; "none" when there are none.
QString describeRules(const RelayRules &rules);

} // namespace tervalo::keeper
