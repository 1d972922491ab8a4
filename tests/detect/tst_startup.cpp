// SPDX-License-Identifier: MIT
// The Startup routines over an in-memory key: the scan of the serial device map and the reading
// of one value.

#include "fake_registry.h"
#include "startup.h"

#include <QtTest>

using Startup::RegistryValue;
using Values = std::map<std::string, FakeValue>;
using Access = FakeRegistry::Access;

// Tests the start-up search for a port, and the reading of a single value, against a registry key
// held in memory. The scan table gives the key's contents and access rights, and states the port
// found, how often the key is opened and which entries must stay unread. The value table adds
// faults between the size query and the data query. These declarations let the types travel
// through QVariant, which the table columns need.
Q_DECLARE_METATYPE(Values)
Q_DECLARE_METATYPE(FakeRegistry::Access)
Q_DECLARE_METATYPE(Startup::RegistryValue)

namespace {

std::string vcp(int i)
{
    return "\\Device\\VCP" + std::to_string(i);
}

// A value as a readable text; a NUL shows as \0.
QString show(const RegistryValue &value)
{
    // Writes the kind of value before its content, so that a number 7 and a text 7 compare as
    // different.
    if (const auto *text = std::get_if<std::string>(&value)) {
        QString shown = QStringLiteral("text:");
        for (char c : *text)
            shown += c == '\0' ? QStringLiteral("\\0") : QString(QChar::fromLatin1(c));
        return shown;
    }
    if (const auto *number = std::get_if<std::int32_t>(&value))
        return QStringLiteral("int:%1").arg(*number);
    // Reached when the value holds neither a text nor a number.
    return QStringLiteral("empty");
}

// What goes wrong in a row of the value table. queryValue() turns the middle three into settings
// of the fake key; for KeyNotOpen it leaves out the opening and passes handle 0.
enum class Fault
{
    None,
    OverstatedSize,
    GrowsBetweenQueries,
    DataQueryThrows,
    KeyNotOpen
};

} // namespace

// Has to stand outside the unnamed namespace, because the macro specialises a Qt template at
// global scope.
Q_DECLARE_METATYPE(Fault)

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void scan_data();
    void scan();
    void scanReadsTheKeyItIsGiven();
    void queryValue_data();
    void queryValue();
    void textKeepsItsNul();
};

void TestStartup::scan_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<Access>("access");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("opens"); // one per entry examined
    // Entries beyond the end of the run. The test requires that they were not queried even once.
    QTest::addColumn<QStringList>("neverRead");

    const QString vcp1 = QString::fromStdString(vcp(1));
    const QString vcp2 = QString::fromStdString(vcp(2));

    QTest::newRow("no entry 0") << Values{{vcp(1), sz("COM4")}, {"\\Device\\Serial0", sz("COM1")}}
                                << Access::Granted << 0 << 1 << QStringList{vcp1};
    // Two opens for one entry: the scan stops only when it looks for entry 1 and finds nothing.
    QTest::newRow("COM3") << Values{{vcp(0), sz("COM3")}} << Access::Granted << 3 << 2
                          << QStringList{};
    // The last good entry wins, not the first. The third open is the failed look at entry 2.
    QTest::newRow("COM3 then COM7") << Values{{vcp(0), sz("COM3")}, {vcp(1), sz("COM7")}}
                                    << Access::Granted << 7 << 3 << QStringList{};
    QTest::newRow("COM12") << Values{{vcp(0), sz("COM12")}} << Access::Granted << 12 << 2
                           << QStringList{};
    // The run ends at the first missing entry, so the later COM6 is neither read nor used.
    QTest::newRow("gap at entry 1") << Values{{vcp(0), sz("COM5")}, {vcp(2), sz("COM6")}}
                                    << Access::Granted << 5 << 2 << QStringList{vcp2};
    QTest::newRow("key absent") << Values{{vcp(0), sz("COM3")}} << Access::KeyAbsent << 0 << 1
                                << QStringList{};
    QTest::newRow("access refused")
        << Values{{vcp(0), sz("COM3")}} << Access::Refused << 0 << 1 << QStringList{};
    // A standard user may read the map but not write it: detection must still work.
    QTest::newRow("write access refused")
        << Values{{vcp(0), sz("COM3")}} << Access::ReadOnly << 3 << 2 << QStringList{};
    // Nothing follows the first three characters, so the number is 0 and ends the run, although
    // entry 1 is good.
    QTest::newRow("COM") << Values{{vcp(0), sz("COM")}, {vcp(1), sz("COM4")}} << Access::Granted
                         << 0 << 1 << QStringList{vcp1};
    QTest::newRow("COM0") << Values{{vcp(0), sz("COM0")}, {vcp(1), sz("COM4")}} << Access::Granted
                          << 0 << 1 << QStringList{vcp1};
    // Only three characters after the prefix are read: 1234 is cut to 123, which still fits a
    // byte.
    QTest::newRow("COM1234") << Values{{vcp(0), sz("COM1234")}} << Access::Granted << 123 << 2
                             << QStringList{};
    // The prefix is skipped by length and not compared with COM, so 9Z and a blank are dropped and
    // the 8 remains.
    QTest::newRow("first three characters unread")
        << Values{{vcp(0), sz("9Z 8")}} << Access::Granted << 8 << 2 << QStringList{};
    // The characters read are 3.5, and a half rounds to the even 4; in the next row 2.5 goes down
    // to 2.
    QTest::newRow("COM3.5 rounds to 4")
        << Values{{vcp(0), sz("COM3.5")}} << Access::Granted << 4 << 2 << QStringList{};
    QTest::newRow("COM2.5 rounds to 2")
        << Values{{vcp(0), sz("COM2.5")}} << Access::Granted << 2 << 2 << QStringList{};
    // Rounded to 0, this counts as no port and ends the run just as COM0 does.
    QTest::newRow("COM0.5 rounds to 0")
        << Values{{vcp(0), sz("COM0.5")}} << Access::Granted << 0 << 1 << QStringList{};

    // Fills 256 entries with ports from 1 to 255. Entry 254 holds 254 * 7 % 255 + 1 = 249 and
    // entry 255 holds 1, so an answer of 249 shows that the scan stops after 255 entries.
    Values full;
    for (int i = 0; i <= 255; ++i)
        full[vcp(i)] = sz("COM" + std::to_string(i * 7 % 255 + 1));
    QTest::newRow("255 entries") << full << Access::Granted << (254 * 7 % 255 + 1) << 255
                                 << QStringList{QString::fromStdString(vcp(255))};

    // A number counts as its decimal text: 1234 gives characters "4".
    QTest::newRow("DWORD value") << Values{{vcp(0), dword(1234)}} << Access::Granted << 4 << 2
                                 << QStringList{};
    // The text of 7 is one character long, so nothing is left after the first three. The run ends
    // there and port 3 is kept.
    QTest::newRow("short DWORD ends the run")
        << Values{{vcp(0), sz("COM3")}, {vcp(1), dword(7)}, {vcp(2), sz("COM4")}} << Access::Granted
        << 3 << 2 << QStringList{vcp2};
    // The bytes read COM9, but the binary type is not accepted, so entry 1 ends the run.
    QTest::newRow("value of another type")
        << Values{{vcp(0), sz("COM3")}, {vcp(1), FakeValue{tervalo::reg::kTypeBinary, "COM9"}}}
        << Access::Granted << 3 << 2 << QStringList{};
    QTest::newRow("COM255") << Values{{vcp(0), sz("COM255")}} << Access::Granted << 255 << 2
                            << QStringList{};
    // 256 is too large for the port's byte. It ends the run and leaves the earlier 3 in place.
    QTest::newRow("COM256 ends the run")
        << Values{{vcp(0), sz("COM3")}, {vcp(1), sz("COM256")}, {vcp(2), sz("COM4")}}
        << Access::Granted << 3 << 2 << QStringList{vcp2};
    QTest::newRow("COM999 at entry 0")
        << Values{{vcp(0), sz("COM999")}} << Access::Granted << 0 << 1 << QStringList{};
}

void TestStartup::scan()
{
    QFETCH(Values, values);
    QFETCH(Access, access);
    QFETCH(int, expected);
    QFETCH(int, opens);
    QFETCH(QStringList, neverRead);

    FakeRegistry registry;
    registry.values = values;
    registry.access = access;
    QCOMPARE(int(Startup::FindVcpPort(registry.api())), expected);

    for (const QString &name : neverRead)
        QCOMPARE(registry.queriesOf(name.toStdString()), 0);
    // The key is opened and closed again for every entry, and no handle is left open.
    QCOMPARE(registry.opens, opens);
    // Closes match opens even in rows where the open fails: the scan also closes the handle 0 that
    // a failed open leaves, and the fake counts that call.
    QCOMPARE(registry.closes, opens);
    QVERIFY(registry.openHandles.empty());
}

void TestStartup::scanReadsTheKeyItIsGiven()
{
    FakeRegistry registry;
    registry.root = tervalo::reg::kCurrentUser;
    registry.keyPath = "Software\\Tervalo\\DeviceMap";
    registry.values = {{vcp(0), sz("COM9")}, {vcp(1), sz("COM11")}};

    // Both the root and the path are passed in, so the scan is not tied to the system's map. Entry
    // 1 is the last, hence 11.
    QCOMPARE(int(Startup::scanVcpPorts(registry.root, registry.keyPath, registry.api())), 11);
    // The start-up scan reads only the system's serial device map.
    QCOMPARE(int(Startup::FindVcpPort(registry.api())), 0);
}

void TestStartup::queryValue_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<FakeValue>("stored");
    QTest::addColumn<Fault>("fault");
    // What the variable holds before the call. It shows whether a failure leaves the old value,
    // clears it or replaces it.
    QTest::addColumn<RegistryValue>("before");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("after");

    const RegistryValue keep = std::string("keep");
    const RegistryValue empty;
    using tervalo::reg::kTypeBinary;
    using tervalo::reg::kTypeDword;

    QTest::newRow("REG_SZ") << true << sz("COM3") << Fault::None << empty << 0 << "text:COM3\\0";
    // The size query says 11 bytes, 6 more than needed. The text must still end after the 5 bytes
    // that the second query really returned.
    QTest::newRow("REG_SZ, size overstated")
        << true << sz("COM3") << Fault::OverstatedSize << empty << 0 << "text:COM3\\0";
    QTest::newRow("empty REG_SZ") << true << sz("") << Fault::None << keep << 0 << "text:\\0";
    // The size query says 5, then the text grows to 6 bytes, so the second query fails with 234,
    // more data. The old 9 is cleared, not kept.
    QTest::newRow("REG_SZ grows between the queries")
        << true << sz("COM3") << Fault::GrowsBetweenQueries << RegistryValue(9) << 234 << "empty";
    QTest::newRow("REG_DWORD") << true << dword(7) << Fault::None << keep << 0 << "int:7";
    QTest::newRow("negative REG_DWORD")
        << true << dword(-5) << Fault::None << keep << 0 << "int:-5";
    // A number has room for four bytes only, so eight give 234 as well. Unlike the text above, the
    // old value is kept.
    QTest::newRow("REG_DWORD of eight bytes") << true << FakeValue{kTypeDword, std::string(8, '\1')}
                                              << Fault::None << keep << 234 << "text:keep";
    // The queries succeed but the type is not supported. -1 is no registry status, so callers can
    // tell this from a failed query.
    QTest::newRow("other type") << true << FakeValue{kTypeBinary, "COM3"} << Fault::None << keep
                                << -1 << "text:keep";
    // Status 2 means not found. The old value stays, so callers have to look at the status and not
    // at the value alone.
    QTest::newRow("missing value")
        << false << FakeValue{} << Fault::None << RegistryValue(9) << 2 << "int:9";
    QTest::newRow("key not open") << true << sz("COM3") << Fault::KeyNotOpen << keep << 6
                                  << "text:keep";
    // The size query succeeded; its status stands and the value is left alone.
    QTest::newRow("data query fails")
        << true << sz("COM3") << Fault::DataQueryThrows << keep << 0 << "text:keep";
}

void TestStartup::queryValue()
{
    QFETCH(bool, present);
    QFETCH(FakeValue, stored);
    QFETCH(Fault, fault);
    QFETCH(RegistryValue, before);
    QFETCH(int, status);
    QFETCH(QString, after);

    FakeRegistry registry;
    if (present)
        registry.values[vcp(0)] = stored;
    // The extra 6 bytes are added to the size the fake reports; the stored data does not change.
    registry.sizeOverstatement = fault == Fault::OverstatedSize ? 6 : 0;
    registry.growsAfterSizeQuery = fault == Fault::GrowsBetweenQueries;
    registry.dataQueryThrows = fault == Fault::DataQueryThrows;
    // The functions in this table keep a pointer to the fake, so it has to outlive them.
    const auto api = registry.api();

    tervalo::reg::Key key = 0;
    // Without this step the key stays 0, a handle the fake never gave out, and the query returns
    // 6, invalid handle.
    if (fault != Fault::KeyNotOpen) {
        QCOMPARE(
            api.openKey(registry.root, registry.keyPath.c_str(), 0, tervalo::reg::kKeyRead, &key),
            tervalo::reg::kSuccess);
    }
    // Passed by reference and overwritten, so the row's starting value is copied into it first.
    RegistryValue value = before;
    QCOMPARE(Startup::QueryRegistryValue(key, vcp(0), value, api), status);
    QCOMPARE(show(value), after);
}

void TestStartup::textKeepsItsNul()
{
    FakeRegistry registry;
    registry.values[vcp(0)] = sz("COM3");
    // Opens the key itself, unlike the call tested above, which is given an open handle.
    const RegistryValue value = Startup::ReadRegistryValue(
        tervalo::reg::kLocalMachine, Startup::kSerialCommKey, vcp(0), registry.api());
    const auto *text = std::get_if<std::string>(&value);
    QVERIFY(text);
    // Four characters and the stored NUL. Code that takes the text apart has to expect the NUL as
    // its last character.
    QCOMPARE(text->size(), std::size_t(5));
    QCOMPARE(text->back(), '\0');
}

QTEST_APPLESS_MAIN(TestStartup)
#include "tst_startup.moc"
