// SPDX-License-Identifier: MIT
// The settings store when it cannot be written or holds junk, and settings texts that a store
// file could mistake for its own syntax.
#include "probe_run.h"
#include "window_rig.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstring>
#include <random>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tervalo;

namespace {

// Clicks relays 1 to `count` (switching each on) and gives back what reached the device.
QByteArray clickRelays(WindowRig &rig, int count)
{
    for (int i = 0; i < count; ++i)
        QTest::mouseClick(rig.form().Releu[i], Qt::LeftButton);
    return rig.pty().read(3 * count);
}

// A literal with every byte it holds, NULs included.
template <std::size_t N> QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

QByteArray switchedOn(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += line(0xff, i + 1, 1);
    return bytes;
}

// Moves the focus as the Tab key would.
void focus(QWidget *widget)
{
    widget->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
}

} // namespace

class TestStoreFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void blockedStore();
    void readOnlyStoreOfAnotherUser();
    void damagedStore_data();
    void damagedStore();
    void storeLinkedToAFile();
    void storeThatIsNoFile_data();
    void storeThatIsNoFile();
    void settingsText_data();
    void settingsText();

private:
    QString storeFolder() const { return m_config.path() + QStringLiteral("/Tervalo"); }
    // "section/key" for every key line of the store file, read as plain text.
    QStringList rawKeys() const;

    ConfigDir m_config;
};

void TestStoreFaults::initTestCase()
{
    // QSettings fixes the store's folder at its first use in the process.
    QVERIFY(m_config.isValid());
    m_config.exportAsUserConfig();
}

void TestStoreFaults::init()
{
    QFile::remove(storeFolder()); // a plain file left by a blocking case
    QVERIFY(QDir(storeFolder()).removeRecursively());
}

QStringList TestStoreFaults::rawKeys() const
{
    QFile file(storePath());
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable)")};
    QStringList keys;
    QString section;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.isEmpty())
            continue;
        if (text.startsWith(QLatin1Char('[')))
            section = text;
        else
            keys << section + QLatin1Char('/') + text.section(QLatin1Char('='), 0, 0);
    }
    return keys;
}

void TestStoreFaults::blockedStore()
{
    // A plain file where the store's folder belongs: no user, root included, can save there.
    QFile blocker(storeFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QCOMPARE(rig.messages.numbers(), QList<int>{errc::StoreNotWritable});
    QCOMPARE(rig.form().Text1->currentText(), QStringLiteral("5"));

    QCOMPARE(clickRelays(rig, 3), switchedOn(3));
    rig.form().Text1->setEditText(QStringLiteral("5 "));
    focus(rig.form().Text2);
    focus(rig.form().Text1);
    focus(rig.form().Text4[0]);
    QCOMPARE(clickRelays(rig, 2), line(0xff, 1, 0) + line(0xff, 2, 0));
    QCOMPARE(rig.messages.texts.size(), 1); // told once, not at every write

    // Once the folder can be made again the next change is kept.
    QVERIFY(QFile::remove(storeFolder()));
    rig.form().Text1->setEditText(QStringLiteral("6"));
    QCOMPARE(stored("PortS").toString(), QStringLiteral("6"));
    QCOMPARE(rig.messages.texts.size(), 1);
}

void TestStoreFaults::readOnlyStoreOfAnotherUser()
{
    Pty pty;
    ProbeFolders folders;
    QVERIFY(pty.isValid());
    QVERIFY(folders.isValid());
    QVERIFY(folders.mapPort(WindowRig::kPort, pty.slavePath()));
    QVERIFY(ProbeFolders::setDeviceWritable(pty.slavePath(), true));
    QVERIFY(folders.setConfigWritable(false));

    const ProbeOutcome outcome =
        runProbe(FAULT_PROBE, folders.mapDir(), folders.configHome(), folders.home(), 3);
    QVERIFY2(outcome.finished, qPrintable(outcome.log));
    QCOMPARE(outcome.messages.size(), 1);
    QVERIFY2(outcome.messages[0].startsWith(QStringLiteral("%1 ").arg(errc::StoreNotWritable)),
             qPrintable(outcome.messages[0]));
    QCOMPARE(pty.read(9), switchedOn(3));
}

void TestStoreFaults::damagedStore_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("port"); // what the port field starts with: 5 is the detected port
    QTest::newRow("binary junk") << bytes("junk \x00\xff[[[ ==\n\x01") << "5";
    QTest::newRow("section never closed") << QByteArray("[Acces\nPortS=05\n") << "05";
    QTest::newRow("not text at all") << bytes("\xff\xfe\x00\x00\x00") << "5";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[Acces]\nPortS=05\n") << "05";
    QTest::newRow("line without an equals sign")
        << QByteArray("[Acces]\nno equals sign here\nPortS=05\n") << "05";
    QTest::newRow("broken section line after the port")
        << QByteArray("[Acces]\nPortS=05\n[Other\nx=1\n") << "05";
    std::mt19937 random(7);
    QByteArray noise(100'000, '\0');
    for (char &byte : noise)
        byte = char(random());
    QTest::newRow("100 kB of noise") << noise << "5";
}

void TestStoreFaults::damagedStore()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, port);
    QVERIFY(writeStoreText(content));

    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QCOMPARE(rig.form().Text1->currentText(), port); // every key that can be read is read
    QCOMPARE(clickRelays(rig, 2), switchedOn(2));
    rig.form().Text1->setEditText(QStringLiteral("7"));
    rig.form().Text1->setEditText(QStringLiteral("5"));
    QCOMPARE(rig.messages.texts, QStringList()); // every write went through
    if (port == QLatin1String("5")) // nothing of it was understood, and nothing of it is lost
        QVERIFY(storeText().startsWith(content));

    // The next start finds what was stored last.
    rig.destroy();
    rig.start();
    QCOMPARE(rig.form().Text1->currentText(), QStringLiteral("5"));
    QCOMPARE(rig.messages.texts, QStringList());
}

void TestStoreFaults::storeLinkedToAFile()
{
    // The store kept with someone's other files, linked into place.
    const QString real = m_config.path() + QStringLiteral("/dotfiles/tervalo.conf");
    QVERIFY(QDir().mkpath(QFileInfo(real).path()) && QDir().mkpath(storeFolder()));
    {
        QFile file(real);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Acces]\nPortS=05\n");
    }
    QVERIFY(QFile::link(real, storePath()));

    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    QCOMPARE(rig.form().Text1->currentText(), QStringLiteral("05"));
    QCOMPARE(clickRelays(rig, 1), switchedOn(1));
    rig.form().Text1->setEditText(QStringLiteral("7"));
    QCOMPARE(rig.messages.texts, QStringList());
    QCOMPARE(QFileInfo(storePath()).symLinkTarget(), real); // still the link
    QFile file(real);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("[Acces]\nPortS=7\n"));
}

void TestStoreFaults::storeThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("link");    // the store is a link to the thing, else the thing itself
    QTest::addColumn<QString>("said"); // how the message names what is wrong
    QTest::newRow("FIFO") << "fifo" << false << "a FIFO";
    QTest::newRow("link to a FIFO") << "fifo" << true << "a FIFO";
    QTest::newRow("folder") << "folder" << false << "a folder";
    QTest::newRow("link to a folder") << "folder" << true << "a folder";
    QTest::newRow("socket") << "socket" << false << "a socket";
    QTest::newRow("link to a terminal") << "terminal" << true << "a character device";
    QTest::newRow("device node") << "device" << false << "a character device";
    QTest::newRow("link to a device node") << "device" << true << "a character device";
    QTest::newRow("link that leads nowhere") << "nothing" << true << "does not exist";
}

void TestStoreFaults::storeThatIsNoFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, link);
    QFETCH(QString, said);
    if (kind == QLatin1String("device") && !runningAsRoot())
        QSKIP("only root makes device nodes");

    Pty pty;
    Pty other; // a character device of our own
    ProbeFolders folders;
    QVERIFY(pty.isValid() && other.isValid() && folders.isValid());
    QVERIFY(folders.mapPort(WindowRig::kPort, pty.slavePath()));
    QVERIFY(ProbeFolders::setDeviceWritable(pty.slavePath(), true));
    const QString store = folders.configHome() + QStringLiteral("/Tervalo/Tervalo.conf");
    QVERIFY(QDir().mkpath(folders.configHome() + QStringLiteral("/Tervalo")));
    QString node = link ? folders.configHome() + QStringLiteral("/elsewhere") : store;
    const QByteArray nodeName = QFile::encodeName(node);
    int socketFd = -1;
    if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(nodeName.constData(), 0666) == 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(node));
    } else if (kind == QLatin1String("socket")) {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(nodeName.size() < qsizetype(sizeof address.sun_path));
        std::memcpy(address.sun_path, nodeName.constData(), std::size_t(nodeName.size()));
        QVERIFY(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    } else if (kind == QLatin1String("terminal")) {
        node = other.slavePath();
    } else if (kind == QLatin1String("device")) {
        // The numbers of the null device: whatever went wrong, nothing could come of a write.
        QVERIFY(::mknod(nodeName.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0);
    }
    if (link)
        QVERIFY(QFile::link(node, store));
    struct stat before = {};
    struct stat nodeBefore = {};
    QVERIFY(::lstat(QFile::encodeName(store).constData(), &before) == 0);
    const bool nodeExists = ::stat(QFile::encodeName(node).constData(), &nodeBefore) == 0;

    // A store that blocked would hold the window's start forever: the probe is killed then.
    const ProbeOutcome outcome =
        runProbe(FAULT_PROBE, folders.mapDir(), folders.configHome(), folders.home(), 3, 30'000);
    if (socketFd >= 0)
        ::close(socketFd);
    QVERIFY2(outcome.finished, qPrintable(outcome.log));
    QVERIFY2(outcome.messages.size() == 1, qPrintable(outcome.messages.join('\n')));
    const QString &message = outcome.messages[0];
    QVERIFY2(message.startsWith(QStringLiteral("%1 ").arg(errc::StoreNotWritable)) &&
                 message.contains(store) && message.contains(said),
             qPrintable(message));
    QCOMPARE(pty.read(9), switchedOn(3)); // the relays go on switching

    // Left as it was: the same entry, the same kind, a link to the same place.
    struct stat after = {};
    QVERIFY(::lstat(QFile::encodeName(store).constData(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    if (link)
        QCOMPARE(QFile::symLinkTarget(store), QFileInfo(node).absoluteFilePath());
    struct stat nodeAfter = {};
    QCOMPARE(::stat(QFile::encodeName(node).constData(), &nodeAfter) == 0, nodeExists);
    if (nodeExists) {
        QCOMPARE(nodeAfter.st_ino, nodeBefore.st_ino);
        QCOMPARE(nodeAfter.st_mode, nodeBefore.st_mode);
    }
    QCOMPARE(other.readAvailable(), QByteArray());
}

void TestStoreFaults::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("line feeds and a section") << "19200,N,8,1\n[Acces]\nPortS=99\n";
    QTest::newRow("carriage returns") << "9600\r\nPortS=1\r";
    QTest::newRow("equals signs") << "PortS=99=x";
    QTest::newRow("section header") << "[General]";
    QTest::newRow("quotes") << "\"9600,N,8,1\" 'x' \"";
    QTest::newRow("escapes") << "C:\\ports\\COM5 \\n \\x41 %U0041 %0A \\";
    QTest::newRow("comment markers") << "; #comment";
    QTest::newRow("variant syntax") << "@Variant(\\0\\0\\0\\x7f) @Invalid()";
    QTest::newRow("blanks around") << "  9600,N,8,1  ";
    QTest::newRow("empty") << "";
    QTest::newRow("non-ASCII") << QString::fromUtf8("ăîșț ü € 😀 中文");
    QTest::newRow("control characters") << "\t\x01\x7f\x1b[0m";
    QTest::newRow("10,000 characters") << QString(10'000, QLatin1Char('9'));
    QString everything;
    while (everything.size() < 10'000)
        everything += QString::fromUtf8("a=\n[b]\"c'\\d;#e\r%€");
    QTest::newRow("10,000 characters of everything") << everything.left(10'000);
}

void TestStoreFaults::settingsText()
{
    QFETCH(QString, text);
    WindowRig rig;
    QVERIFY(rig.isValid());
    rig.start();
    rig.form().Text1->setEditText(QStringLiteral("7"));
    focus(rig.form().Text2);
    rig.form().Text2->setText(text);
    QCOMPARE(rig.form().Text2->text(), text);
    focus(rig.form().Text4[0]); // leaving the field stores it

    QCOMPARE(stored("Setari").toString(), text);
    QCOMPARE(stored("PortS").toString(), QStringLiteral("7"));
    QCOMPARE(storeFile().allKeys(), (QStringList{"Acces/PortS", "Acces/Setari"}));
    QCOMPARE(rawKeys(), (QStringList{"[Acces]/PortS", "[Acces]/Setari"}));

    // The next start brings the text back and leaves the port number alone.
    rig.destroy();
    rig.start();
    QCOMPARE(rig.form().Text2->text(), text);
    QCOMPARE(rig.form().Text1->currentText(), QStringLiteral("7"));
    QCOMPARE(stored("PortS").toString(), QStringLiteral("7"));
    QCOMPARE(rawKeys(), (QStringList{"[Acces]/PortS", "[Acces]/Setari"}));
    QCOMPARE(rig.messages.texts, QStringList());
}

QTEST_MAIN(TestStoreFaults)
#include "tst_store_faults.moc"
