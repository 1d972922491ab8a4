// SPDX-License-Identifier: MIT
#pragma once
// The libmodbus boards that the tests of late, lost and missing answers run against, one table
// for the window's and the bridge's.

#include <QString>
#include <QStringList>
#include <QTest>

// The boards a test of lost and late answers runs against, as _data() rows: "played" (the
// libmodbus board's options), "kind" (as chosen), "prefix" (its state lines) and "relays" (the
// relays it has, and its state's digits).
inline void addAnsweringBoardRows()
{
    QTest::addColumn<QStringList>("played");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("relays");

    QTest::newRow("four coils, chosen as eight") << QStringList{"--coils", "4"} << "modbus"
                                                 << "coils " << 4;
    QTest::newRow("eight coils") << QStringList{} << "modbus"
                                 << "coils " << 8;
    QTest::newRow("register board") << QStringList{"--registers"} << "modbus-reg"
                                    << "registers " << 8;
}
