// SPDX-License-Identifier: MIT
// A long run of random operator actions and device faults against the real window. Afterwards
// the program must still work, hold no more descriptors than before, and every byte that reached
// a device must belong to a whole command line that an action asked for, in order.
//
// TERVALO_SOAK_SEED and TERVALO_SOAK_OPERATIONS replay, shorten or lengthen a run: the suite
// runs the first 3,000 operations (tests/faults/CMakeLists.txt), bench/soak.sh the long form.
#include "window_rig.h"

#include "numbers.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <algorithm>
#include <optional>
#include <random>

using namespace tervalo;

namespace {

constexpr unsigned kDefaultSeed = 20240607;
constexpr int kDefaultOperations = 10'000;

unsigned seedFromEnvironment()
{
    bool ok = false;
    const unsigned seed = qEnvironmentVariable("TERVALO_SOAK_SEED").toUInt(&ok);
    return ok ? seed : kDefaultSeed;
}

int operationsFromEnvironment()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("TERVALO_SOAK_OPERATIONS", &ok);
    return ok && count > 0 ? count : kDefaultOperations;
}

// The byte a command field's text gives, or nothing when the line cannot be sent.
std::optional<char> byteOf(const QString &text)
{
    const auto value = roundHalfEven<std::int32_t>(leadingNumber(text.toStdString()));
    if (!value || *value < 0 || *value > 255)
        return std::nullopt;
    return char(*value);
}

QString hexLines(const QList<QByteArray> &lines, qsizetype from, qsizetype to)
{
    QStringList texts;
    for (qsizetype i = std::max<qsizetype>(0, from); i < std::min(to, lines.size()); ++i)
        texts << QString::fromLatin1(lines[i].toHex());
    return texts.join(QLatin1Char(' '));
}

// Whether `wire`, cut into three-byte lines, is `requested` with some lines left out.
bool isWholeLinesInOrder(const QByteArray &wire, const QList<QByteArray> &requested, QString *why)
{
    if (wire.size() % 3 != 0) {
        *why = QStringLiteral("%1 bytes: not whole lines; ends with %2")
                   .arg(wire.size())
                   .arg(QString::fromLatin1(wire.right(12).toHex(' ')));
        return false;
    }
    QList<QByteArray> lines;
    for (qsizetype at = 0; at < wire.size(); at += 3)
        lines << wire.mid(at, 3);
    qsizetype next = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype matched = next;
        while (next < requested.size() && requested[next] != lines[i])
            ++next;
        if (next == requested.size()) {
            *why = QStringLiteral("line %1 (%2) was never asked for at that point; lines before "
                                  "it: %3; asked for from there on: %4")
                       .arg(i)
                       .arg(QString::fromLatin1(lines[i].toHex()))
                       .arg(hexLines(lines, i - 10, i))
                       .arg(hexLines(requested, matched, matched + 20));
            return false;
        }
        ++next;
    }
    return true;
}

// The offscreen platform warns at every message box; thousands of them would drown the log.
QtMessageHandler g_testLog = nullptr;
void quietLog(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!text.contains(QLatin1String("does not support propagateSizeHints")))
        g_testLog(type, context, text);
}

} // namespace

class Soak
{
public:
    explicit Soak(unsigned seed) : m_random(seed) {}

    WindowRig rig;
    QMap<int, int> messageCounts; // by failure number
    int unplugs = 0;
    int blocks = 0;

    void start(const QString &storeFolder)
    {
        m_storeFolder = storeFolder;
        rig.start();
        m_devices.append(Device{});
    }

    // One random action or fault.
    void step()
    {
        const int pick = int(m_random() % 100);
        Form1 &form = rig.form();
        // Adapters stay out for a few actions only: most of the run has a device to talk to.
        if (!rig.plugged() && m_random() % 8 == 0) {
            replug();
            return;
        }
        if (pick < 34) {
            clickRelay(form.Releu[m_random() % 8]);
        } else if (pick < 39) {
            request(Line::On, 0);
            QTest::mouseClick(form.findChild<ImageBox *>(QStringLiteral("ON")), Qt::LeftButton);
        } else if (pick < 44) {
            request(Line::Off, 0);
            QTest::mouseClick(form.findChild<ImageBox *>(QStringLiteral("OFF")), Qt::LeftButton);
        } else if (pick < 48) {
            const int index = int(m_random() % 8);
            request(form.Tag(index) == QLatin1String("1") ? Line::Off : Line::On, index + 1);
            form.RLOp[index]->trigger();
        } else if (pick < 49) {
            request(Line::On, 0);
            form.findChild<QAction *>(QStringLiteral("AllOn"))->trigger();
        } else if (pick < 50) {
            request(Line::Off, 0);
            form.findChild<QAction *>(QStringLiteral("AllOff"))->trigger();
        } else if (pick < 53) {
            request(Line::Off, 1);
            request(Line::Off, 0);
            form.findChild<QAction *>(QStringLiteral("InchidePort"))->trigger();
        } else if (pick < 54) {
            form.findChild<QAction *>(QStringLiteral("Deschide"))->trigger();
        } else if (pick < 60) {
            form.Text1->setEditText(portText());
        } else if (pick < 68) {
            form.Text2->setText(settingsText());
        } else if (pick < 78) {
            auto &line = m_random() % 2 ? form.Text4 : form.Text5;
            line[m_random() % 3]->setText(fieldText());
        } else if (pick < 83) {
            focus(form.Text2);
        } else if (pick < 88) {
            focus(form.Text1);
        } else if (pick < 93) {
            focus((m_random() % 2 ? form.Text4 : form.Text5)[m_random() % 3]);
        } else if (pick < 95) {
            if (rig.plugged())
                unplug();
        } else {
            m_blocked ? unblockStore() : blockStore();
        }
        drain();
    }

    // Back to a plugged device and a writable store, with the port closed.
    void settle()
    {
        if (!rig.plugged())
            replug();
        if (m_blocked)
            unblockStore();
        focus(rig.form().Text2); // entering the settings field closes the port
        drainSettled();
    }

    void clickRelay(ImageBox *picture)
    {
        const auto &pictures = rig.form().Releu;
        const int index =
            int(std::find(pictures.begin(), pictures.end(), picture) - pictures.begin());
        request(rig.form().Tag(index) == QLatin1String("1") ? Line::Off : Line::On, index + 1);
        QTest::mouseClick(picture, Qt::LeftButton);
    }

    // The shut-down switches relay 1 off and then all relays.
    void closeWindow()
    {
        request(Line::Off, 1);
        request(Line::Off, 0);
        rig.form().findChild<QAction *>(QStringLiteral("closeIn"))->trigger();
    }

    void countMessages()
    {
        for (const int number : rig.messages.numbers())
            ++messageCounts[number];
        rig.messages.clear();
    }

    // Whether every device received whole requested lines only.
    bool wireIsWhole(QString *why) const
    {
        for (qsizetype i = 0; i < m_devices.size(); ++i) {
            if (!isWholeLinesInOrder(m_devices[i].wire, m_devices[i].requested, why)) {
                *why = QStringLiteral("device %1: %2").arg(i).arg(*why);
                return false;
            }
        }
        return true;
    }
    qsizetype linesRequested() const { return count(&Device::requested); }
    qsizetype bytesReceived() const
    {
        qsizetype bytes = 0;
        for (const Device &device : m_devices)
            bytes += device.wire.size();
        return bytes;
    }
    QList<QByteArray> lastLinesOnWire(int count) const
    {
        QList<QByteArray> lines;
        const QByteArray &wire = m_devices.last().wire;
        for (qsizetype at = wire.size() - 3 * count; at >= 0 && at < wire.size(); at += 3)
            lines << wire.mid(at, 3);
        return lines;
    }
    QByteArray lineFor(bool on, int relay)
    {
        const auto &fields = on ? rig.form().Text5 : rig.form().Text4;
        return QByteArray(1, *byteOf(fields[0]->text())) + char(relay) + *byteOf(fields[2]->text());
    }
    void drainSettled()
    {
        if (!rig.plugged())
            return;
        // Bytes written by the window travel to the master side on their own schedule: wait
        // until the stream stands still.
        QByteArray &wire = m_devices.last().wire;
        for (int quiet = 0; quiet < 3;) {
            const QByteArray more = rig.pty().read(1, 5);
            quiet = more.isEmpty() ? quiet + 1 : 0;
            wire += more;
        }
    }

private:
    using Line = RelayControl::Line;

    struct Device
    {
        QByteArray wire;             // what arrived at the master side
        QList<QByteArray> requested; // the lines actions asked for while it was plugged in
    };

    qsizetype count(QList<QByteArray> Device::*member) const
    {
        qsizetype total = 0;
        for (const Device &device : m_devices)
            total += (device.*member).size();
        return total;
    }

    // Notes the line an action is about to send with the command fields as they stand.
    void request(Line line, int relay)
    {
        if (!rig.plugged())
            return;
        const auto &fields = line == Line::On ? rig.form().Text5 : rig.form().Text4;
        const auto first = byteOf(fields[0]->text());
        const auto last = byteOf(fields[2]->text());
        if (first && last)
            m_devices.last().requested << (QByteArray(1, *first) + char(relay) + *last);
    }

    void focus(QWidget *widget)
    {
        if (!rig.form().isActiveWindow()) {
            rig.form().activateWindow();
            QCoreApplication::processEvents();
        }
        widget->setFocus(Qt::TabFocusReason);
    }

    void drain()
    {
        if (rig.plugged())
            m_devices.last().wire += rig.pty().readAvailable();
    }

    void unplug()
    {
        drainSettled();
        rig.unplug();
        ++unplugs;
    }

    void replug()
    {
        rig.replug();
        m_devices.append(Device{});
    }

    void blockStore()
    {
        // A plain file where the folder was: the store cannot be saved, whoever runs this.
        QDir().rename(m_storeFolder, m_storeFolder + QStringLiteral(".away"));
        QFile blocker(m_storeFolder);
        blocker.open(QIODevice::WriteOnly);
        m_blocked = true;
        ++blocks;
    }

    void unblockStore()
    {
        QFile::remove(m_storeFolder);
        QDir().rename(m_storeFolder + QStringLiteral(".away"), m_storeFolder);
        m_blocked = false;
    }

    // --- Texts an operator might type, the unlikely ones included ---

    QString junk(int length)
    {
        static const QString pool =
            QString::fromUtf8("0123456789 .,-+eE&HhOo=[]\"'\\;#%@\n\t\r abcxyzăîșț€中😀\x01\x7f");
        const QList<uint> points = pool.toUcs4();
        QList<uint> picked;
        for (int i = 0; i < length; ++i)
            picked << points[m_random() % points.size()];
        return QString::fromUcs4(reinterpret_cast<const char32_t *>(picked.constData()),
                                 picked.size());
    }

    QString unusual()
    {
        switch (m_random() % 6) {
        case 0:
            return junk(int(m_random() % 24));
        case 1:
            return junk(int(m_random() % 24)).repeated(1 + 10'000 / 24).left(10'000);
        case 2:
            return QString::fromUtf8("ăîșț € 中文 😀");
        case 3:
            return QString::number(qint64(m_random()) - 2'147'483'648LL);
        case 4:
            return QStringLiteral("1E+400");
        default:
            return QString();
        }
    }

    QString portText()
    {
        static const QStringList usual{"5", " 5 ", "5.0", "&H5", "5abc", "5,9", "4.5", "5.5"};
        return m_random() % 10 < 8 ? usual[m_random() % usual.size()] : unusual();
    }

    QString settingsText()
    {
        static const QStringList usual{"9600,N,8,1", "19200,E,7,2", "115200,O,6,1",
                                       " 4800 , n , 5 , 2 "};
        return m_random() % 10 < 7 ? usual[m_random() % usual.size()] : unusual();
    }

    QString fieldText()
    {
        switch (m_random() % 10) {
        case 0:
            return QStringLiteral("&H%1").arg(m_random() % 256, 0, 16);
        case 1:
            return QStringLiteral(" %1 %2").arg(m_random() % 3).arg(m_random() % 10);
        case 2:
            return QStringLiteral("%1.5").arg(m_random() % 255);
        case 3:
        case 4:
            return unusual();
        default:
            return QString::number(m_random() % 256);
        }
    }

    std::mt19937 m_random;
    QList<Device> m_devices; // one per plugging in, the current one last
    QString m_storeFolder;
    bool m_blocked = false;
};

class TestSoak : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void randomOperations();

private:
    ConfigDir m_config;
};

void TestSoak::initTestCase()
{
    QVERIFY(m_config.isValid());
    m_config.exportAsUserConfig();
}

void TestSoak::randomOperations()
{
    const unsigned seed = seedFromEnvironment();
    const int operations = operationsFromEnvironment();
    qInfo("soak: seed %u, %d operations (TERVALO_SOAK_SEED replays a run)", seed, operations);

    g_testLog = qInstallMessageHandler(quietLog);
    Soak soak(seed);
    QVERIFY(soak.rig.isValid());
    soak.rig.messages.setInterval(0); // thousands of message boxes follow: no waiting
    soak.start(m_config.path() + QStringLiteral("/Tervalo"));

    // Everything the run will use once, so that what is opened lazily is open before counting.
    for (int i = 0; i < 200; ++i)
        soak.step();
    soak.settle();
    soak.countMessages();
    soak.messageCounts.clear();
    const int descriptorsBefore = openDescriptors();

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < operations; ++i) {
        soak.step();
        if (i % 100 == 0)
            soak.countMessages();
    }
    soak.settle();
    soak.countMessages();
    const qint64 elapsed = timer.elapsed();

    QString counts;
    for (auto it = soak.messageCounts.cbegin(); it != soak.messageCounts.cend(); ++it)
        counts += QStringLiteral(" %1x%2").arg(it.key()).arg(it.value());
    qInfo("soak: %lld ms, %lld lines asked for, %lld bytes on the wire, %d unplugs, %d store "
          "blocks, messages:%s",
          elapsed, qlonglong(soak.linesRequested()), qlonglong(soak.bytesReceived()), soak.unplugs,
          soak.blocks, qPrintable(counts));

    QString why;
    QVERIFY2(soak.wireIsWhole(&why), qPrintable(why));
    QCOMPARE(openDescriptors(), descriptorsBefore);
    // No failure came from Tervalo itself.
    QVERIFY(!soak.messageCounts.contains(errc::InternalError));
    QVERIFY(soak.bytesReceived() > 0);

    // Still working: the port opens and a relay switches; then closing the window switches
    // relay 1 off and all relays off.
    Form1 &form = soak.rig.form();
    form.Text1->setEditText(QStringLiteral("5"));
    form.Text2->setText(QStringLiteral("9600,N,8,1"));
    for (auto *field : {form.Text4[0], form.Text5[0]})
        field->setText(QStringLiteral("255"));
    form.Text4[2]->setText(QStringLiteral("0"));
    form.Text5[2]->setText(QStringLiteral("1"));
    const bool wasOn = form.Tag(7) == QLatin1String("1");
    soak.clickRelay(form.Releu[7]);
    soak.closeWindow();
    soak.drainSettled();
    QCOMPARE(soak.lastLinesOnWire(3),
             (QList<QByteArray>{soak.lineFor(!wasOn, 8), soak.lineFor(false, 1),
                                soak.lineFor(false, 0)}));
    QVERIFY(!form.portOpen());
    QVERIFY2(soak.wireIsWhole(&why), qPrintable(why));
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
