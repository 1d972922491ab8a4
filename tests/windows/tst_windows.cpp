// SPDX-License-Identifier: MIT
// The Windows code paths on Windows itself (or Wine): port detection over the real advapi32
// functions and a registry key of the test's own, the number helpers under the Windows C runtime
// and the COM names of the port map. No test framework: one line per failure, then the closing
// line "N passed, N failed"; the exit code is 0 only when nothing failed.

#include "numbers.h"
#include "port_map.h"
#include "startup.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace {

using Startup::RegistryValue;

// Both counters are written only by check(); main() prints them at the end and derives the exit
// code from g_failed alone.
int g_passed = 0;
int g_failed = 0;

// The default argument is evaluated where the call stands, so a failure names the caller's line.
// The result is handed back so that a test can stop when a step that later checks rely on has
// failed.
bool check(bool ok, const std::string &what,
           std::source_location where = std::source_location::current())
{
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL line %u: %s\n", static_cast<unsigned>(where.line()), what.c_str());
    }
    return ok;
}

// Values as they appear in failure lines; nothing here depends on the C locale, which some
// checks change.
std::string show(const std::string &text)
{
    // Registry texts hold their terminating NUL, and check() prints through c_str(), which would
    // cut the message at a raw NUL. Escaping it keeps the rest of the line and makes "COM3" and
    // "COM3\0" look different.
    std::string shown = "\"";
    for (const char c : text) {
        if (c == '\0')
            shown += "\\0";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown + '"';
}

std::string show(const char *text)
{
    return show(std::string(text));
}

// Widening first makes a std::uint8_t print as a number instead of a character.
template <std::integral T> std::string show(T value)
{
    return std::to_string(static_cast<long long>(value));
}

std::string show(double value)
{
    // Without a format or precision, to_chars writes the shortest digits that read back as the
    // same double, which 64 characters hold easily. It adds no NUL, so result.ptr marks the end of
    // the text.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The inner show() is looked up among the overloads declared above this point, because built-in
// and std types bring in no names from this namespace. An overload needed for the contained type
// has to stand before this template.
template <typename T> std::string show(const std::optional<T> &value)
{
    return value ? show(*value) : std::string("none");
}

// Anything that is neither text nor a 32-bit integer is shown as "empty"; a default RegistryValue
// is in that state.
std::string show(const RegistryValue &value)
{
    if (const auto *text = std::get_if<std::string>(&value))
        return "text " + show(*text);
    if (const auto *number = std::get_if<std::int32_t>(&value))
        return "integer " + show(*number);
    return "empty";
}

// The caller's location is passed on to check(); otherwise every failure would name the line
// below. The two sides may differ in type, such as a std::uint8_t against an int, as long as ==
// accepts them and show() has an overload for each.
template <typename A, typename B>
bool checkEqual(const A &actual, const B &expected, const std::string &what,
                std::source_location where = std::source_location::current())
{
    const bool ok = actual == expected;
    // The values are turned into text only when they differ, so a passing check builds no message
    // beyond its name.
    return check(ok, ok ? what : what + ": got " + show(actual) + ", expected " + show(expected),
                 where);
}

// --- Registry fixture -------------------------------------------------------------------------

struct Entry
{
    std::string name;
    DWORD type;
    // The bytes go to the registry as they are and need not fit the type, which lets a case store
    // a text without its NUL.
    std::vector<BYTE> data;
};

std::string vcp(int index)
{
    return Startup::kVcpEntryPrefix + std::to_string(index);
}

// A text as Windows programs store it, with its terminating NUL.
Entry text(const std::string &name, const std::string &value)
{
    std::vector<BYTE> data(value.begin(), value.end());
    data.push_back(0);
    return {name, REG_SZ, data};
}

// The size handed to the registry leaves out the terminator: four bytes for COM3, where text()
// gives five.
Entry textWithoutNul(const std::string &name, const std::string &value)
{
    return {name, REG_SZ, std::vector<BYTE>(value.begin(), value.end())};
}

// The bytes are copied in the machine's own order, which on Windows is the little-endian order
// REG_DWORD uses.
Entry dword(const std::string &name, DWORD value)
{
    const auto *bytes = reinterpret_cast<const BYTE *>(&value);
    return {name, REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof value)};
}

// Holds the same characters as a text entry, so a case that uses it shows that the stored type,
// not the content, decides whether a value is accepted.
Entry binary(const std::string &name, const std::string &value)
{
    return {name, REG_BINARY, std::vector<BYTE>(value.begin(), value.end())};
}

bool writeKey(const std::string &path, const std::vector<Entry> &entries)
{
    HKEY key = nullptr;
    // Missing keys along the path are created as well, so one call makes "scan0\SERIALCOMM" under
    // a scratch key that does not exist yet. With no entries the result is a key without values.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const Entry &entry : entries) {
        // The call stands to the left of "&& ok", so the remaining entries are still written after
        // one has failed, while the failure stays in the result.
        ok = RegSetValueExA(key, entry.name.c_str(), 0, entry.type, entry.data.data(),
                            static_cast<DWORD>(entry.data.size())) == ERROR_SUCCESS &&
             ok;
    }
    RegCloseKey(key);
    return ok;
}

// With an empty access list nobody may read the key; a null one lets everybody in again. The
// owner keeps the right to change the list, which is how the key is opened up for removal.
bool setAccessList(const std::string &path, bool refuseAll)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS)
        return false;
    ACL empty;
    SECURITY_DESCRIPTOR descriptor;
    // The descriptor keeps only a pointer to the list, so "empty" has to live until
    // RegSetKeySecurity has run. The size of a bare ACL header leaves no room for entries, which
    // is what makes the list empty. The TRUE says that a list is present, even when the pointer is
    // null.
    bool ok = InitializeAcl(&empty, sizeof empty, ACL_REVISION) &&
              InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor, TRUE, refuseAll ? &empty : nullptr, FALSE);
    // The flag limits the change to the access list; the key's owner stays as it was.
    ok = ok && RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// A key that exists but may not be read also counts as absent here, since any failed open gives
// false.
bool keyExists(const std::string &path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The test's own key under HKEY_CURRENT_USER, removed with everything below it at the end. The
// common parent goes too once no other run holds a key in it.
class ScratchKey
{
public:
    // Only the name is made here; the key appears with the first writeKey() below it. Process 4321
    // at tick 987654 gets a name ending in "4321-987654", which keeps runs at the same time, and
    // later runs with a reused process id, apart.
    ScratchKey()
        : m_path(std::string(kParent) + "\\" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(GetTickCount64()))
    {
    }
    // A copy would delete the same tree in its own destructor, while the first object still uses
    // it.
    ScratchKey(const ScratchKey &) = delete;
    ScratchKey &operator=(const ScratchKey &) = delete;
    ~ScratchKey()
    {
        // The tree can be deleted only if its keys can be opened and listed, so an access list set
        // by a test has to be lifted before this runs. The results are not looked at here; main()
        // checks afterwards that the key is gone.
        RegDeleteTreeA(HKEY_CURRENT_USER, m_path.c_str());
        // RegDeleteKeyA refuses a key that still has subkeys, and that is what spares the parent
        // while another run has a key in it.
        RegDeleteKeyA(HKEY_CURRENT_USER, kParent);
    }

    const std::string &path() const { return m_path; }

private:
    static constexpr const char *kParent = "Software\\TervaloTest";
    std::string m_path;
};

// --- Port detection ---------------------------------------------------------------------------

struct ScanCase
{
    const char *name;
    std::vector<Entry> entries;
    int expected;
    // False leaves the key itself missing, which is a different case from a key with an empty
    // entry list.
    bool createKey = true;
};

std::vector<ScanCase> scanCases()
{
    // Entry i names COM(i+1), so entries 0 to 254 cover COM1 to COM255 and a scan through all of
    // them ends on 255.
    std::vector<Entry> fullRun;
    for (int i = 0; i <= 254; ++i)
        fullRun.push_back(text(vcp(i), "COM" + std::to_string(i + 1)));
    // Entry 255 lies beyond the one-byte scan index: reading it would give 9.
    fullRun.push_back(text(vcp(255), "COM9"));

    // The expected numbers follow one rule: entries are taken from 0 upwards, the first missing or
    // unusable one ends the scan, and the last number accepted is the result, 0 if there was none.
    // The number is read from the fourth character on, three characters at most: "COM1234" gives
    // 123, and the DWORD 99042, taken as the text "99042", gives 42. The DWORD 7 has no fourth
    // character and ends the scan at the 3 found before it.
    return {
        {"no entry 0, other values present",
         {text(vcp(1), "COM4"), text(vcp(2), "COM5"), text("\\Device\\VCP00", "COM6"),
          text("\\Device\\VCP", "COM7"), text("\\Device\\Serial0", "COM1"), text("", "COM8")},
         0},
        {"entry 0 COM3", {text(vcp(0), "COM3")}, 3},
        {"entries 0 COM3, 1 COM7", {text(vcp(0), "COM3"), text(vcp(1), "COM7")}, 7},
        {"entry 0 COM12", {text(vcp(0), "COM12")}, 12},
        {"entries 0 COM5, 2 COM6, no entry 1", {text(vcp(0), "COM5"), text(vcp(2), "COM6")}, 5},
        {"key absent", {}, 0, false},
        {"key present, no values", {}, 0},
        {"entry 0 COM", {text(vcp(0), "COM"), text(vcp(1), "COM4")}, 0},
        {"entry 0 COM0", {text(vcp(0), "COM0"), text(vcp(1), "COM4")}, 0},
        {"entry 0 COM1234", {text(vcp(0), "COM1234")}, 123},
        {"entries 0 to 254 present, entry 255 too", fullRun, 255},
        {"entry 0 a DWORD (decimal text 99042)", {dword(vcp(0), 99042)}, 42},
        {"entry 1 a DWORD too short as text", {text(vcp(0), "COM3"), dword(vcp(1), 7)}, 3},
        {"entry 0 REG_BINARY", {binary(vcp(0), "COM3")}, 0},
        {"entry 1 REG_BINARY", {text(vcp(0), "COM3"), binary(vcp(1), "COM9")}, 3},
        {"entry 1 COM256 ends the scan",
         {text(vcp(0), "COM4"), text(vcp(1), "COM256"), text(vcp(2), "COM8")},
         4},
        {"entry 0 stored without its NUL", {textWithoutNul(vcp(0), "COM3")}, 3},
        {"entry 0 an empty text", {text(vcp(0), ""), text(vcp(1), "COM4")}, 0},
    };
}

void testScan(const ScratchKey &scratch)
{
    const std::vector<ScanCase> cases = scanCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ScanCase &c = cases[i];
        // Each case has a key of its own, numbered by its index, so entries left by one case
        // cannot lengthen the scan of another.
        const std::string path = scratch.path() + "\\scan" + std::to_string(i) + "\\SERIALCOMM";
        // A key that could not be written is counted as a failure and its scan is skipped, as the
        // result would say nothing about the scan.
        if (c.createKey && !check(writeKey(path, c.entries), std::string("write ") + c.name))
            continue;
        checkEqual(Startup::scanVcpPorts(tervalo::reg::kCurrentUser, path), c.expected,
                   std::string("scan, ") + c.name);
    }
}

void testScanOfRefusedKey(const ScratchKey &scratch)
{
    const std::string path = scratch.path() + "\\refused\\SERIALCOMM";
    // The access list is touched only after the key was written, since setAccessList() opens an
    // existing key and creates none.
    if (!check(writeKey(path, {text(vcp(0), "COM3")}), "write the key to refuse") ||
        !check(setAccessList(path, true), "refuse access to the key"))
        return;
    HKEY key = nullptr;
    // The key holds COM3, so a scan that can read it gives 3. This plain open finds out first
    // whether the empty list is enforced; only then is 0 the right expectation.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // The platform lets everybody in whatever the access list says; nothing to test then.
        RegCloseKey(key);
        std::printf("note: the registry here does not enforce access lists; the refused-key case "
                    "was not run\n");
    } else {
        checkEqual(Startup::scanVcpPorts(tervalo::reg::kCurrentUser, path), 0,
                   "scan, access to the key refused");
    }
    // Runs after either branch, because the scratch key's destructor must be able to open this key
    // to remove it.
    check(setAccessList(path, false), "open the refused key up again");
}

void testReadAndQuery(const ScratchKey &scratch)
{
    using tervalo::reg::kCurrentUser;
    const std::string path = scratch.path() + "\\values";
    // One value for each way a read can end: text, empty text, a small number, a number with the
    // top bit set, and a type that is not converted.
    const bool written = writeKey(path, {text("com3", "COM3"), text("empty", ""), dword("seven", 7),
                                         dword("allBits", 0xFFFFFFFFu), binary("binary", "COM3")});
    if (!check(written, "write the values to read"))
        return;

    // The text keeps its terminating NUL: five characters for COM3.
    const RegistryValue com3 = Startup::ReadRegistryValue(kCurrentUser, path, "com3");
    // The length is given because a std::string built from the literal alone would stop at the NUL
    // and hold four characters.
    checkEqual(com3, RegistryValue(std::string("COM3\0", 5)), "ReadRegistryValue of COM3");
    // If the value came back as something other than text, the check above has already failed and
    // there is no string to look into.
    if (const auto *read = std::get_if<std::string>(&com3)) {
        checkEqual(read->size(), std::size_t{5}, "COM3 read as five characters");
        check(!read->empty() && read->back() == '\0', "COM3 read ends with a NUL");
    }
    // An empty text is still one stored byte, the NUL, so it reads as a string of one character
    // and differs from a missing value.
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path, "empty"),
               RegistryValue(std::string(1, '\0')), "ReadRegistryValue of an empty text");
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path, "seven"),
               RegistryValue(std::int32_t{7}), "ReadRegistryValue of DWORD 7");
    // The 32 bits are kept and taken as signed, so a DWORD from 0x80000000 upwards comes back
    // negative.
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path, "allBits"),
               RegistryValue(std::int32_t{-1}), "ReadRegistryValue of DWORD 0xFFFFFFFF");
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path, "binary"), RegistryValue(),
               "ReadRegistryValue of REG_BINARY");
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path, "missing"), RegistryValue(),
               "ReadRegistryValue of a missing value");
    // A missing key and a missing value both give an empty RegistryValue; the caller cannot tell
    // them apart by the result.
    checkEqual(Startup::ReadRegistryValue(kCurrentUser, path + "\\absent", "com3"), RegistryValue(),
               "ReadRegistryValue under a missing key");

    // QueryRegistryValue on a handle of the real registry. The value changes only when data was
    // read; whatever it held stays otherwise.
    const tervalo::reg::Api &api = tervalo::reg::platformApi();
    // Starts at 0 so that the check on the handle below shows that the open call really stored
    // one.
    tervalo::reg::Key key = 0;
    const auto opened = api.openKey(kCurrentUser, path.c_str(), 0, tervalo::reg::kKeyRead, &key);
    if (!checkEqual(opened, tervalo::reg::kSuccess, "open the values' key") ||
        !check(key != 0, "the key opened has a handle"))
        return;
    // A text that none of the stored values contains, so finding it afterwards proves that the
    // query left the variable alone. It is put back before a query whose outcome depends on it.
    const RegistryValue kept = std::string("kept");
    RegistryValue value = kept;
    // The status is -1 when the value exists but has a type that is not converted; a value that is
    // missing gives the Windows error code instead.
    checkEqual(Startup::QueryRegistryValue(key, "binary", value), -1,
               "QueryRegistryValue status of REG_BINARY");
    checkEqual(value, kept, "QueryRegistryValue of REG_BINARY keeps the value");
    value = kept;
    checkEqual(Startup::QueryRegistryValue(key, "missing", value),
               static_cast<tervalo::reg::Status>(ERROR_FILE_NOT_FOUND),
               "QueryRegistryValue status of a missing value");
    checkEqual(value, kept, "QueryRegistryValue of a missing value keeps the value");
    value = kept;
    checkEqual(Startup::QueryRegistryValue(key, "seven", value), 0,
               "QueryRegistryValue status of DWORD 7");
    checkEqual(value, RegistryValue(std::int32_t{7}), "QueryRegistryValue of DWORD 7");
    // The variable still holds the integer 7 on purpose: a successful read has to replace the old
    // content even when its type differs.
    checkEqual(Startup::QueryRegistryValue(key, "com3", value), 0,
               "QueryRegistryValue status of COM3");
    checkEqual(value, RegistryValue(std::string("COM3\0", 5)), "QueryRegistryValue of COM3");
    checkEqual(api.closeKey(key), tervalo::reg::kSuccess, "close the values' key");

    // The handle a failed open leaves behind.
    value = kept;
    // Only a status other than 0 is asked for here, not a particular error code.
    check(Startup::QueryRegistryValue(0, "com3", value) != 0, "QueryRegistryValue on handle 0");
    checkEqual(value, kept, "QueryRegistryValue on handle 0 keeps the value");
}

// The real serial device map, as this system presents it.
void testFindVcpPort()
{
    const std::uint8_t found = Startup::FindVcpPort();
    std::printf("FindVcpPort() = %u\n", static_cast<unsigned>(found));

    // Which ports exist depends on the machine, so the result is compared with a direct scan of
    // the same key instead of a fixed number.
    checkEqual(found, Startup::scanVcpPorts(tervalo::reg::kLocalMachine, Startup::kSerialCommKey),
               "FindVcpPort against the scan of HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM");

    HKEY key = nullptr;
    bool hasEntry0 = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Startup::kSerialCommKey, 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        DWORD values = 0;
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
        // With no buffers passed, the call only reports whether the value exists. Its type and
        // content are not looked at, so true does not promise a usable port.
        hasEntry0 = RegQueryValueExA(key, vcp(0).c_str(), nullptr, nullptr, nullptr, nullptr) ==
                    ERROR_SUCCESS;
        std::printf("serial device map: %lu values, %s\n", static_cast<unsigned long>(values),
                    hasEntry0 ? "with \\Device\\VCP0" : "no \\Device\\VCP0");
        RegCloseKey(key);
    } else {
        std::printf("serial device map: absent\n");
    }
    // Checked in this direction only: without entry 0 the scan cannot start and the port must be
    // 0, while with entry 0 the number depends on the system. An absent device map also arrives
    // here with hasEntry0 false.
    if (!hasEntry0)
        checkEqual(found, 0, "FindVcpPort without \\Device\\VCP0");
}

// --- Number helpers ---------------------------------------------------------------------------

void testLeadingNumber(const std::string &locale)
{
    // The table fixes these rules: blanks, tabs and line feeds are skipped even inside a number,
    // so "1 E 2" is 100; reading stops at the first character that does not fit, and no digits
    // give 0. "&H" starts a hexadecimal and "&O" an octal number: "&O17" is 1*8+7 = 15, while
    // "&O8" has no octal digit and gives 0. An exponent without digits is dropped. "1,5" must stay
    // 1 even where the locale has a decimal comma.
    const struct
    {
        const char *text;
        double expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {" 4 2 ", 42},
        {"\t-\n7.25", -7.25},
        {"+3", 3},
        {".5", 0.5},
        {"1,5", 1},
        {"1.5.2", 1.5},
        {"12abc", 12},
        {"&HFF", 255},
        {"&H 1F", 31},
        {"&HFFG", 255},
        {"&O17", 15},
        {"&O8", 0},
        {"&", 0},
        {"1E3", 1000},
        {"2.5E-1", 0.25},
        {"-1e+2x", -100},
        {"1 E 2", 100},
        {"1E", 1},
        {"1E400", std::numeric_limits<double>::infinity()},
    };
    for (const auto &c : cases) {
        checkEqual(tervalo::leadingNumber(c.text), c.expected,
                   "leadingNumber(" + show(c.text) + ")" + locale);
    }
}

// T appears in no parameter, so callers name it; "type" is only its label in the failure message.
template <std::integral T>
void checkRounding(const char *type, double value, std::optional<long long> expected)
{
    const std::optional<T> rounded = tervalo::roundHalfEven<T>(value);
    // Widening every result to long long lets one kind of expectation serve all integer types,
    // with the empty optional kept as "does not fit".
    const std::optional<long long> widened =
        rounded ? std::optional<long long>(*rounded) : std::nullopt;
    checkEqual(widened, expected, std::string("roundHalfEven<") + type + ">(" + show(value) + ")");
}

void testRounding()
{
    // Exact halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The values just
    // beside 2.5 show that only a true half is treated this way.
    const struct
    {
        double value;
        long long expected;
    } halves[] = {{2.5, 2},
                  {3.5, 4},
                  {-2.5, -2},
                  {-3.5, -4},
                  {0.5, 0},
                  {1.5, 2},
                  {2.4999999, 2},
                  {2.5000001, 3},
                  {-0.4, 0},
                  {255.5, 256},
                  {1e9 + 0.5, 1000000000}};
    for (const auto &c : halves)
        checkRounding<std::int32_t>("int32", c.value, c.expected);

    // The empty optional stands for a number that does not fit the type. The range is judged after
    // rounding: for uint8, -0.5 becomes 0 and fits, while -0.6 becomes -1 and 255.5 becomes 256,
    // and neither fits. Likewise -32768.5 goes to the even -32768 and still fits int16.
    const std::optional<long long> overflow;
    checkRounding<std::uint8_t>("uint8", 255.4, 255);
    checkRounding<std::uint8_t>("uint8", 254.5, 254);
    checkRounding<std::uint8_t>("uint8", 255.5, overflow);
    checkRounding<std::uint8_t>("uint8", -0.5, 0);
    checkRounding<std::uint8_t>("uint8", -0.6, overflow);
    checkRounding<std::int16_t>("int16", 32767.4, 32767);
    checkRounding<std::int16_t>("int16", 32767.5, overflow);
    checkRounding<std::int16_t>("int16", -32768.5, -32768);
    checkRounding<std::int16_t>("int16", -32769.0, overflow);
    checkRounding<std::int32_t>("int32", 2147483646.5, 2147483646);
    checkRounding<std::int32_t>("int32", 2147483647.5, overflow);
    checkRounding<std::int32_t>("int32", -2147483648.5, -2147483648LL);
    checkRounding<std::int32_t>("int32", -2147483649.0, overflow);
    // Infinity and NaN have no integer form, so they give the same empty result as a number out of
    // range.
    checkRounding<std::int32_t>("int32", std::numeric_limits<double>::infinity(), overflow);
    checkRounding<std::int32_t>("int32", std::nan(""), overflow);
}

void testGeneralNumberForm(const std::string &locale)
{
    // The form has at most 15 significant digits: 1/3 ends after 15 threes, and 123456789012345 is
    // still written out. 1e15 would take 16 digits and switches to an exponent, as does 1e-5,
    // while 0.0001 stays plain. The exponent carries its sign and at least two digits.
    const struct
    {
        double value;
        const char *expected;
    } cases[] = {
        {3.5, "3.5"},
        {0, "0"},
        {-2, "-2"},
        {255, "255"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1.0 / 3, "0.333333333333333"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E+15"},
        {2.5e20, "2.5E+20"},
        {1e-5, "1E-05"},
        {-1.5e-7, "-1.5E-07"},
    };
    for (const auto &c : cases) {
        checkEqual(tervalo::generalNumberForm(c.value), std::string(c.expected),
                   "generalNumberForm(" + show(c.value) + ")" + locale);
    }
}

// The helpers promise a period whatever the locale; a German one writes and reads commas.
void testNumbersUnderGermanLocale()
{
    // Systems spell the locale differently, so several names are tried and the first that works is
    // used.
    const char *names[] = {"German", "de-DE", "German_Germany.1252", "de_DE.UTF-8"};
    const char *chosen = nullptr;
    for (const char *name : names) {
        // An accepted name is not enough: the tables prove something only if the decimal point has
        // really become a comma.
        if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
            chosen = name;
            break;
        }
    }
    if (!chosen) {
        // A name may have been accepted and then passed over for lack of a comma, which leaves
        // that locale set, so the C locale is restored on this path too.
        std::setlocale(LC_ALL, "C");
        std::printf("note: no German locale here; the number tables ran in the C locale only\n");
        return;
    }
    std::printf("locale \"%s\" uses a decimal comma\n", chosen);
    const std::string under = std::string(" under ") + chosen;
    // The tables and expected values are the same as in the C locale; only the suffix in the
    // failure messages differs.
    testLeadingNumber(under);
    testGeneralNumberForm(under);
    // The locale belongs to the whole process, so it is put back before the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// --- Port map ---------------------------------------------------------------------------------

void testPortMap()
{
    // On Windows the folders play no part: port n is COMn.
    const tervalo::PortMap ports({}, {});
    // Turns the optional path into an optional string, a type that checkEqual() can both compare
    // and show.
    const auto device = [&](int port) {
        const auto path = ports.deviceFor(port);
        return path ? std::optional<std::string>(path->string()) : std::nullopt;
    };
    const std::optional<std::string> none;
    checkEqual(device(5), std::optional<std::string>("COM5"), "deviceFor(5)");
    checkEqual(device(1), std::optional<std::string>("COM1"), "deviceFor(1)");
    checkEqual(device(255), std::optional<std::string>("COM255"), "deviceFor(255)");
    checkEqual(device(0), none, "deviceFor(0)");
    checkEqual(device(256), none, "deviceFor(256)");
    checkEqual(device(-1), none, "deviceFor(-1)");

    // Only the exact spelling that deviceFor() gives is recognised, so "COM07" is not port 7; 0
    // means that the name is no port.
    const struct
    {
        const char *device;
        int port;
    } names[] = {{"COM7", 7},   {"COM255", 255}, {"COM1", 1}, {"COM07", 0}, {"COM0", 0},
                 {"COM256", 0}, {"COM", 0},      {"LPT1", 0}, {"COM7x", 0}};
    for (const auto &n : names)
        checkEqual(ports.portFor(n.device), n.port, std::string("portFor(") + n.device + ")");

    bool roundTrip = true;
    for (int port = tervalo::kLowestPort; port <= tervalo::kHighestPort; ++port) {
        const auto path = ports.deviceFor(port);
        // The path is tested before it is dereferenced, and after the first mismatch the result
        // stays false. All ports share one check, so a failure does not say which port it was.
        roundTrip = roundTrip && path && ports.portFor(*path) == port;
    }
    check(roundTrip, "portFor(deviceFor(n)) == n for 1 to 255");

    checkEqual(tervalo::comName(7), std::string("COM7"), "comName(7)");
    checkEqual(tervalo::comName(255), std::string("COM255"), "comName(255)");
}

} // namespace

int main()
{
    // Kept outside the block because the path is needed after the scratch key object is gone.
    std::string scratchPath;
    {
        const ScratchKey scratch;
        scratchPath = scratch.path();
        testScan(scratch);
        testScanOfRefusedKey(scratch);
        testReadAndQuery(scratch);
        // Without this check the one after the block would also pass if the key had never been
        // created.
        check(keyExists(scratchPath), "the test's key exists before its removal");
    }
    // The end of the block ran the destructor, so this tests the removal itself.
    check(!keyExists(scratchPath), "the test's key is removed afterwards");
    testFindVcpPort();

    // The C runtime starts a program in the C locale, so this first round needs no setlocale() and
    // no suffix in its messages.
    testLeadingNumber("");
    testRounding();
    testGeneralNumberForm("");
    testNumbersUnderGermanLocale();

    testPortMap();

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
