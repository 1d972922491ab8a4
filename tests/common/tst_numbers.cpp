// SPDX-License-Identifier: MIT
// The leading-number parse, rounding halves to even, and the general number form.
#include "numbers.h"
#include "runtime_error.h"

#include <QtTest>

#include <clocale>
#include <cmath>
#include <limits>

using namespace tervalo;

// Tests how text becomes a number, how a number is rounded into an integer type, and how it is
// written back as text. Tables supply most cases, each _data slot feeding the slot of the same
// name. Some tests join the steps: an infinite result of the parse goes on to the rounding, which
// must refuse it, and written text is parsed again to the same number. The locale test changes a
// setting of the whole process and puts the saved one back as its last step, since the other slots
// run in the same process.
class TestNumbers : public QObject
{
    Q_OBJECT
private slots:
    void leadingNumber_data();
    void leadingNumber();
    void parseIgnoresLocale();
    void hugeMagnitudes();
    void roundHalfEven_data();
    void roundHalfEven();
    void roundingWidths_data();
    void roundingWidths();
    void rounding64BitBounds();
    void generalNumberForm_data();
    void generalNumberForm();
    void generalNumberFormReadsBack_data();
    void generalNumberFormReadsBack();
};

void TestNumbers::leadingNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("plain") << "255" << 255.0;
    QTest::newRow("blanks around") << "  7  " << 7.0;
    // Blanks are skipped even between digits, so 1 2 is twelve and not one.
    QTest::newRow("blank inside digits") << "1 2" << 12.0;
    QTest::newRow("tab and line feed inside") << "1\t2\n3" << 123.0;
    // Unlike space, tab and line feed, a carriage return is not skipped but ends the number.
    QTest::newRow("carriage return ends it") << "1\r2" << 1.0;
    QTest::newRow("letters after") << "12ab" << 12.0;
    QTest::newRow("comma ends it") << "1,5" << 1.0;
    QTest::newRow("fraction") << "2.5" << 2.5;
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("trailing point") << "5." << 5.0;
    QTest::newRow("lone point") << "." << 0.0;
    QTest::newRow("second point ends it") << "1.2.3" << 1.2;
    QTest::newRow("minus") << "-1" << -1.0;
    QTest::newRow("plus") << "+4" << 4.0;
    QTest::newRow("blank after sign") << "- 3" << -3.0;
    // Only one sign is taken. The second is no digit, so nothing has been read and the result is
    // 0.
    QTest::newRow("two signs") << "--3" << 0.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    QTest::newRow("exponent") << "1.5E3" << 1500.0;
    QTest::newRow("small exponent letter") << "2e2" << 200.0;
    QTest::newRow("negative exponent") << "25E-1" << 2.5;
    // Blanks are skipped around the exponent letter and its sign as well: 1 times 10 to the power
    // 2.
    QTest::newRow("exponent with blanks") << "1 E + 2" << 100.0;
    // An exponent letter with no digits behind it is dropped, and the 7 already read stands.
    QTest::newRow("exponent without digits") << "7E" << 7.0;
    QTest::newRow("exponent sign without digits") << "7E-" << 7.0;
    QTest::newRow("hex") << "&HFF" << 255.0;
    QTest::newRow("hex lower case") << "&hff" << 255.0;
    QTest::newRow("hex with blanks") << " & H 1 0" << 16.0;
    QTest::newRow("hex stops at non-digit") << "&H1G" << 1.0;
    // Hex digits are not held to 16 bits: the result is 65536 and does not wrap to 0.
    QTest::newRow("hex beyond 16 bits") << "&H10000" << 65536.0;
    QTest::newRow("hex without digits") << "&H" << 0.0;
    QTest::newRow("octal") << "&O17" << 15.0;
    // The 7 is taken and the 8 ends the number, because it is no octal digit.
    QTest::newRow("octal stops at 8") << "&O78" << 7.0;
    QTest::newRow("ampersand alone") << "&" << 0.0;
    QTest::newRow("ampersand and other letter") << "&X1" << 0.0;
    QTest::newRow("prefix COM") << "COM3" << 0.0;
    // The test passes UTF-8, where this character is two bytes above 0x7F; neither may count as a
    // digit or a blank.
    QTest::newRow("non-ASCII ends it") << QString::fromUtf8("3\u00bd") << 3.0;
    QTest::newRow("leading zeros") << "007" << 7.0;
    // The 1 comes after 400 zeros, so reading only a fixed number of characters would give 0.
    QTest::newRow("many digits") << QString(400, QLatin1Char('0')) + "1" << 1.0;
}

void TestNumbers::leadingNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a small relative difference. For an expected 0.0 that tolerance is
    // nothing, so those rows are exact.
    QCOMPARE(tervalo::leadingNumber(text.toStdString()), expected);
}

void TestNumbers::parseIgnoresLocale()
{
    // A Qt program runs with the user's locale; a comma-writing one must not change the parse.
    const char *previous = std::setlocale(LC_ALL, nullptr);
    // The text setlocale returns may be overwritten by a later call, so it is copied before the
    // locale is changed.
    const std::string saved = previous ? previous : "C";
    // A setlocale call that fails leaves the locale as it was, so nothing needs putting back when
    // both fail and the test is skipped.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        QSKIP("no comma-writing locale installed");
    QCOMPARE(tervalo::leadingNumber("3.5"), 3.5);
    // In these locales the comma is the decimal sign, so a parse that followed the locale would
    // give 3.5 here.
    QCOMPARE(tervalo::leadingNumber("3,5"), 3.0);
    QCOMPARE(tervalo::generalNumberForm(3.5), std::string("3.5"));
    std::setlocale(LC_ALL, saved.c_str());
}

void TestNumbers::hugeMagnitudes()
{
    // The largest double is about 1.8E308, so this becomes infinity rather than an error.
    QVERIFY(std::isinf(tervalo::leadingNumber("1E400")));
    QVERIFY(tervalo::leadingNumber("-1E400") < 0);
    // The smallest positive double is about 4.9E-324, so the result underflows to 0.
    QCOMPARE(tervalo::leadingNumber("1E-400"), 0.0);
    // The exponent itself is too big for an int. Wrapping while its digits are gathered could turn
    // it into a small or negative power.
    QCOMPARE(tervalo::leadingNumber("1E99999999999999999999999"),
             std::numeric_limits<double>::infinity());
    // 300 hex digits F make nearly 2 to the power 1200, past the range of a double, which ends
    // just below 2 to the power 1024.
    QVERIFY(std::isinf(tervalo::leadingNumber("&H" + std::string(300, 'F'))));
    QVERIFY(!tervalo::roundHalfEven<std::int32_t>(tervalo::leadingNumber("1E400")));
}

void TestNumbers::roundHalfEven_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("expected");
    // A half goes to the even neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2 again, where
    // rounding halves up would give 1, 2 and 3.
    QTest::newRow("0.5") << 0.5 << 0;
    QTest::newRow("1.5") << 1.5 << 2;
    QTest::newRow("2.5") << 2.5 << 2;
    QTest::newRow("3.5") << 3.5 << 4;
    QTest::newRow("2.6") << 2.6 << 3;
    QTest::newRow("2.4999") << 2.4999 << 2;
    QTest::newRow("-0.5") << -0.5 << 0;
    QTest::newRow("-1.5") << -1.5 << -2;
    QTest::newRow("-2.5") << -2.5 << -2;
    QTest::newRow("-2.6") << -2.6 << -3;
}

void TestNumbers::roundHalfEven()
{
    QFETCH(double, value);
    QFETCH(int, expected);
    const auto rounded = tervalo::roundHalfEven<std::int32_t>(value);
    // Must come before the dereference below: QVERIFY leaves the slot when there is no value.
    QVERIFY(rounded.has_value());
    QCOMPARE(*rounded, expected);
}

void TestNumbers::roundingWidths_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("fitsByte");
    QTest::addColumn<bool>("fits16");
    QTest::addColumn<bool>("fits32");
    QTest::newRow("255") << 255.0 << true << true << true;
    // Rounding comes before the range check: 255.5 goes to the even 256, which no byte holds,
    // while 255.49 below goes to 255 and fits.
    QTest::newRow("255.5 rounds to 256") << 255.5 << false << true << true;
    QTest::newRow("255.49") << 255.49 << true << true << true;
    // A negative input can still fit an unsigned type, as only the rounded value counts.
    QTest::newRow("-0.5 rounds to 0") << -0.5 << true << true << true;
    QTest::newRow("-1") << -1.0 << false << true << true;
    QTest::newRow("32767") << 32767.0 << false << true << true;
    QTest::newRow("32767.5 rounds to 32768") << 32767.5 << false << false << true;
    QTest::newRow("-32768") << -32768.0 << false << true << true;
    QTest::newRow("-32769") << -32769.0 << false << false << true;
    QTest::newRow("2147483647") << 2147483647.0 << false << false << true;
    // A double holds this half exactly; it rounds to 2147483648, one more than a signed 32-bit
    // integer holds.
    QTest::newRow("2147483647.5") << 2147483647.5 << false << false << false;
    QTest::newRow("-2147483648") << -2147483648.0 << false << false << true;
    QTest::newRow("-2147483649") << -2147483649.0 << false << false << false;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << false << false << false;
    // Every ordered comparison with NaN is false, so a check that only asks whether the value is
    // too small or too large would let it through.
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << false << false << false;
}

void TestNumbers::roundingWidths()
{
    QFETCH(double, value);
    QFETCH(bool, fitsByte);
    QFETCH(bool, fits16);
    QFETCH(bool, fits32);
    QCOMPARE(tervalo::roundHalfEven<std::uint8_t>(value).has_value(), fitsByte);
    QCOMPARE(tervalo::roundHalfEven<std::int16_t>(value).has_value(), fits16);
    QCOMPARE(tervalo::roundHalfEven<std::int32_t>(value).has_value(), fits32);
}

void TestNumbers::rounding64BitBounds()
{
    // 2^63 is a double but no int64: it must overflow, not convert.
    QVERIFY(!tervalo::roundHalfEven<std::int64_t>(9223372036854775808.0));
    // The lower bound differs from the upper one: -2^63 is both a double and the smallest int64,
    // so it must be accepted.
    QCOMPARE(*tervalo::roundHalfEven<std::int64_t>(-9223372036854775808.0),
             std::numeric_limits<std::int64_t>::min());
    // This is 2^63 - 1024, the largest double below 2^63.
    QCOMPARE(*tervalo::roundHalfEven<std::int64_t>(9223372036854774784.0),
             std::int64_t(9223372036854774784));
    QVERIFY(!tervalo::roundHalfEven<std::uint64_t>(18446744073709551616.0));
    // -0.6 rounds to -1, out of range for an unsigned type, unlike the -0.5 in the table above.
    QVERIFY(!tervalo::roundHalfEven<std::uint8_t>(-0.6));
}

void TestNumbers::generalNumberForm_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("3") << 3.0 << "3";
    QTest::newRow("-2") << -2.0 << "-2";
    QTest::newRow("3.5") << 3.5 << "3.5";
    QTest::newRow("no trailing zeros") << 1.25 << "1.25";
    QTest::newRow("15 digits") << 123456789012345.0 << "123456789012345";
    // 15 digits are the most written out in full. 1e15 needs 16, so it changes to the exponent
    // form.
    QTest::newRow("1E+15") << 1e15 << "1E+15";
    // The sum is stored as about 0.30000000000000004; rounding to 15 digits hides the difference.
    QTest::newRow("rounded to 15 digits") << 0.1 + 0.2 << "0.3";
    QTest::newRow("2/3") << 2.0 / 3.0 << "0.666666666666667";
    QTest::newRow("small") << 0.0001 << "0.0001";
    // 0.0001 is the smallest power of ten still written as a plain fraction; below it comes an
    // exponent of at least two digits.
    QTest::newRow("smaller") << 0.00001 << "1E-05";
    // Infinity is written as the largest double, 1.7976931348623157E308, rounded to 15 digits, so
    // the text holds a number and no word.
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "1.79769313486232E+308";
}

void TestNumbers::generalNumberForm()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(tervalo::generalNumberForm(value)), expected);
}

void TestNumbers::generalNumberFormReadsBack_data()
{
    QTest::addColumn<double>("value");
    QTest::newRow("3.5") << 3.5;
    QTest::newRow("-7.25") << -7.25;
    // Written with an exponent and a plus sign, so this row also needs the parse to accept that
    // form.
    QTest::newRow("1E+20") << 1e20;
    QTest::newRow("1E-05") << 1e-05;
    QTest::newRow("12") << 12.0;
}

void TestNumbers::generalNumberFormReadsBack()
{
    // What the store writes, the next start reads back to the same number.
    QFETCH(double, value);
    QCOMPARE(tervalo::leadingNumber(tervalo::generalNumberForm(value)), value);
}

QTEST_APPLESS_MAIN(TestNumbers)
#include "tst_numbers.moc"
