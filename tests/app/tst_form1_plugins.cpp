// SPDX-License-Identifier: MIT
// The window reads its pictures and icons without a single image plugin: starting it, painting
// it and asking for its icon load none. A program of its own, so that nothing else in the process
// has loaded one before.
#include "form_rig.h"

#include <QtTest>

namespace {

// The plugin folders mapped into this process.
QStringList pluginsLoaded(const QStringList &kinds)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read /proc/self/maps")};
    QStringList found;
    for (const QByteArray &row : maps.readAll().split('\n'))
        for (const QString &kind : kinds)
            if (row.contains(('/' + kind + '/').toUtf8())) {
                const QString path = QString::fromUtf8(row.mid(row.indexOf('/')));
                if (!found.contains(path))
                    found << path;
            }
    return found;
}

} // namespace

class TestFormPlugins : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void noImagePluginLoaded();
    void iconAtEverySize();
};

void TestFormPlugins::initTestCase()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the process's mappings from /proc");
#endif
    initFormTests();
}

void TestFormPlugins::noImagePluginLoaded()
{
    const QStringList kinds{"imageformats", "iconengines"};
    QVERIFY(pluginsLoaded(kinds).isEmpty());
    FormRig rig;
    Form1 &f = *rig.form;
    f.resize(500, 450); // everything in view, the command frame too
    QTest::qWait(10);
    QVERIFY(!f.grab().isNull());
    for (const QSize &size : f.windowIcon().availableSizes())
        QVERIFY(!f.windowIcon().pixmap(size).isNull());
    QTest::mouseClick(f.Releu[0], Qt::LeftButton);
    QVERIFY(!f.grab().isNull());
    const QStringList loaded = pluginsLoaded(kinds);
    QVERIFY2(loaded.isEmpty(), qPrintable(loaded.join(QLatin1String(", "))));
}

void TestFormPlugins::iconAtEverySize()
{
    FormRig rig;
    QList<QSize> expected;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        expected << QSize(size, size);
    // The window is shown with the sizes up to 64; the two large ones follow once it is on the
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
    QTRY_COMPARE(rig.form->windowIcon().availableSizes(), expected);
    const QIcon icon = rig.form->windowIcon();
    for (const QSize &size : expected) {
        const QImage image = icon.pixmap(size, 1.0).toImage();
        QCOMPARE(image.size(), size);
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0); // transparent around the drawing
        QCOMPARE(qAlpha(image.pixel(size.width() / 2, size.height() / 2)), 255);
    }
    // A size in between comes from the next larger picture, scaled down.
    QCOMPARE(icon.pixmap(QSize(40, 40), 1.0).size(), QSize(40, 40));
}

QTEST_MAIN(TestFormPlugins)
#include "tst_form1_plugins.moc"
