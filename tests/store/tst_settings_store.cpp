// SPDX-License-Identifier: MIT
// The per-user store read and written as the programs use it: hand-written files read as
// QSettings reads them and changed one line at a time, stores that cannot be used left alone,
// and two programs writing at once keeping every last value.
#include "config_dir.h"
#include "settings_store.h"
#include "store_later.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tervalo;

namespace {

// No row stores this word, so reading it back shows that the key was not found or the store could
// not be read; an empty stored value stays distinguishable from that.
constexpr char kFallback[] = "fallback";
// Each writer process counts up to this, so the last value it leaves under its key ends in 300.
constexpr int kWrites = 300;

} // namespace

// The cases share one store path, and Qt Test calls init() before every test function and every
// data row, so no row sees the file, link or folder left by the one before. The executable also
// serves as the writer process that twoProgramsWritingAtOnce() starts; see main().
class TestSettingsStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void readAndWrite_data();
    void readAndWrite();
    void readAsQSettingsDoes_data();
    void readAsQSettingsDoes();
    void storeThatCannotBeUsed_data();
    void storeThatCannotBeUsed();
    void twoProgramsWritingAtOnce();
    void savedLaterWhileLocked();

private:
    QString folder() const { return m_config.path() + QStringLiteral("/Tervalo"); }
    QString path() const { return folder() + QStringLiteral("/Tervalo.conf"); }
    bool writeFile(const QByteArray &content) const;
    QByteArray fileContent() const;

    // Lives as long as the test object, so it outlasts the writer processes whose values are read
    // back from it.
    ConfigDir m_config;
};

void TestSettingsStore::initTestCase()
{
    QVERIFY(m_config.isValid());
    m_config.exportAsUserConfig();
    // Shows that the store really leads into the test's own folder. When this fails, Qt Test runs
    // none of the cases, so none of them writes to a store elsewhere.
    QCOMPARE(SettingsStore().location(), path());
}

void TestSettingsStore::init()
{
    // Two removals, because the path may hold different things: this one unlinks a file, a FIFO or
    // a link itself without following it, but fails on a folder, which the next line takes away.
    // Neither result is checked, since often nothing is there.
    QFile::remove(path());
    QDir(path()).removeRecursively();
    // Opening a file for writing does not create its parent folder, so writeFile() depends on
    // this.
    QDir().mkpath(folder());
}

// Truncates what was there, so no tail of longer content remains. The file is closed when `file`
// goes out of scope, so the content is on its way to readers by the time the caller goes on.
bool TestSettingsStore::writeFile(const QByteArray &content) const
{
    QFile file(path());
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray TestSettingsStore::fileContent() const
{
    QFile file(path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

void TestSettingsStore::readAndWrite_data()
{
    QTest::addColumn<QByteArray>("content"); // the file as someone wrote it
    QTest::addColumn<QString>("stored");     // what "PortS" reads; null: nothing
    QTest::addColumn<QString>("written");    // then written under "PortS"
    QTest::addColumn<QByteArray>("after");   // the whole file afterwards

    // U+4E09 ends in the byte 09. Trimming that looked at the low byte alone would take the
    // character for a tab and read "COM".
    QTest::newRow("a character whose low byte is a tab")
        << QByteArray("[Acces]\nPortS=COM\xE4\xB8\x89\n") << QString::fromUtf8("COM\u4E09")
        << QString::fromUtf8("COM\u4E09") << QByteArray("[Acces]\nPortS=COM\xE4\xB8\x89\n");
    // The same with U+2020, whose low byte 20 is that of a space.
    QTest::newRow("a character whose low byte is a blank")
        << QByteArray("[Acces]\nPortS=a\xE2\x80\xA0\n") << QString::fromUtf8("a\u2020")
        << QStringLiteral("b") << QByteArray("[Acces]\nPortS=b\n");
    QTest::newRow("real blanks at the end") << QByteArray("[Acces]\nPortS=5 \t \n") << "5"
                                            << "6" << QByteArray("[Acces]\nPortS=6\n");
    // A key that is present without a value reads as an empty string, not as the fallback.
    QTest::newRow("empty value") << QByteArray("[Acces]\nPortS=\n") << ""
                                 << "" << QByteArray("[Acces]\nPortS=\n");
    QTest::newRow("empty quoted value") << QByteArray("[Acces]\nPortS=\"\"\n") << ""
                                        << "3" << QByteArray("[Acces]\nPortS=3\n");
    // The backslash at the line end joins "1" and "2" into "12". Writing has to replace both
    // physical lines: were the second left behind, a stray "2" would stand before Setari.
    QTest::newRow("line continued") << QByteArray("[Acces]\nPortS=1\\\n2\nSetari=x\n") << "12"
                                    << "7" << QByteArray("[Acces]\nPortS=7\nSetari=x\n");
    QTest::newRow("line continued, CR LF endings")
        << QByteArray("[Acces]\r\nPortS=1\\\r\n2\r\nSetari=x\r\n") << "12"
        << "7" << QByteArray("[Acces]\r\nPortS=7\r\nSetari=x\r\n");
    QTest::newRow("CR-only endings") << QByteArray("[Acces]\rPortS=5\rSetari=x\r") << "5"
                                     << "6" << QByteArray("[Acces]\rPortS=6\rSetari=x\r");
    // The new key goes to the end of its own section, before [Other], and takes the line ending
    // that the file uses.
    QTest::newRow("CR-only endings, key added")
        << QByteArray("[Acces]\rSetari=x\r[Other]\ry=1\r") << QString() << "6"
        << QByteArray("[Acces]\rSetari=x\rPortS=6\r[Other]\ry=1\r");
    // A line break inside quotes belongs to the value, so here too two physical lines give way to
    // one.
    QTest::newRow("quoted over two lines")
        << QByteArray("[Acces]\nPortS=\"5\n6\"\nSetari=x\n") << "5\n6"
        << "7" << QByteArray("[Acces]\nPortS=7\nSetari=x\n");
    // The value ends before the blank and the semicolon. Writing replaces the value together with
    // that blank and keeps the comment, so "5 ; mine" becomes "6; mine".
    QTest::newRow("comment after the value") << QByteArray("[Acces]\nPortS=5 ; mine\n") << "5"
                                             << "6" << QByteArray("[Acces]\nPortS=6; mine\n");
    QTest::newRow("key added after a line with a comment")
        << QByteArray("[Acces] ; s\nSetari=x ; c\n[Other]\ny=1\n") << QString() << "7"
        << QByteArray("[Acces] ; s\nSetari=x ; c\nPortS=7\n[Other]\ny=1\n");
    // %53 is the code of "S", so this line is the key PortS. It is rewritten in place under its
    // plain name; a second PortS line beside it would leave two values for one key.
    QTest::newRow("key written with an escape") << QByteArray("[Acces]\nPort%53=4\n") << "4"
                                                << "5" << QByteArray("[Acces]\nPortS=5\n");
    // The null array makes readAndWrite() skip writeFile(), so the write has to create both the
    // file and the section.
    QTest::newRow("no file") << QByteArray() << QString() << "5"
                             << QByteArray("[Acces]\nPortS=5\n");
}

void TestSettingsStore::readAndWrite()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, stored);
    QFETCH(QString, written);
    QFETCH(QByteArray, after);
    if (!content.isNull())
        QVERIFY(writeFile(content));

    SettingsStore store;
    const QString read = store.read(store::kPortKey, QLatin1String(kFallback));
    QCOMPARE(read, stored.isNull() ? QLatin1String(kFallback) : stored);
    // QString compares null and empty as equal, so the comparison above cannot tell them apart;
    // this checks that an empty value comes back as a string that is not null.
    QCOMPARE(read.isNull(), false);
    QCOMPARE(store.problem(), Fault());
    QCOMPARE(store.write(store::kPortKey, written), Fault());
    QCOMPARE(fileContent(), after);
    // A new store object reads the value from the file, so nothing that `store` may remember can
    // make this pass.
    QCOMPARE(SettingsStore().read(store::kPortKey, QLatin1String(kFallback)), written);
    QVERIFY(!QFile::exists(path() + QStringLiteral(".lock")));
}

// The rows hold content alone: what each key should read as is asked of QSettings when the test
// runs.
void TestSettingsStore::readAsQSettingsDoes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("continued") << QByteArray("[Acces]\nPortS=1\\\n  2\nSetari=x\n");
    QTest::newRow("continued, CR LF") << QByteArray("[Acces]\r\nPortS=1\\\r\n2 \r\nSetari=y\r\n");
    QTest::newRow("CR only") << QByteArray("[Acces]\rPortS=9\r\rSetari=a,b\r");
    QTest::newRow("LF CR") << QByteArray("[Acces]\n\rPortS=9\n\rSetari=z\n\r");
    QTest::newRow("comment lines") << QByteArray("; top\n[Acces]\n;PortS=1\nPortS=2 ;x\n");
    // The semicolon within the quotes starts no comment. \x41 and octal \101 both stand for "A",
    // and \t for a tab.
    QTest::newRow("quotes and escapes")
        << QByteArray("[Acces]\nPortS=\"a;b\" \\t\\x41\\101\nSetari= \"  q \" \n");
    QTest::newRow("trailing blanks after an escape") << QByteArray("[Acces]\nPortS=\\x41  \n");
    QTest::newRow("non-Latin end")
        << QByteArray("[Acces]\nPortS=\xE4\xB8\x89\nSetari=\xE2\x80\xA0\n");
}

void TestSettingsStore::readAsQSettingsDoes()
{
    // Hand-written files read the same by the store as by QSettings, which wrote them before.
    QFETCH(QByteArray, content);
    QVERIFY(writeFile(content));
    // A copy of its own for each row: QSettings keeps what it read of a file by its name.
    const QString copy =
        m_config.path() +
        QStringLiteral("/%1.conf").arg(QString::fromLatin1(QTest::currentDataTag()));
    // QFile::copy() does not overwrite, so two rows with the same name would fail here.
    QVERIFY(QFile::copy(path(), copy));
    QSettings settings(copy, QSettings::IniFormat);
    SettingsStore store;
    for (const char *key : {store::kPortKey, store::kSettingsKey}) {
        const QVariant expected = settings.value(QStringLiteral("Acces/") + QLatin1String(key));
        const QString read = store.read(key, QLatin1String(kFallback));
        // An invalid value means that QSettings found no such key, as for the second key in the
        // row "comment lines"; the store must then give the fallback. QSettings splits "a,b" into
        // a list, so the store's text is split the same way before comparing.
        if (!expected.isValid())
            QCOMPARE(read, QLatin1String(kFallback));
        else if (expected.typeId() == QMetaType::QStringList) // the store reads commas as text
            QCOMPARE(read.split(QLatin1Char(',')), expected.toStringList());
        else
            QCOMPARE(read, expected.toString());
    }
}

void TestSettingsStore::storeThatCannotBeUsed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("named"); // what the failure says it is
    // The link names itself, so following it never reaches a file.
    QTest::newRow("link loop") << "loop"
                               << "a link loop";
    // Opening a FIFO for reading normally waits until someone writes to it, so a store that simply
    // opened this one would hang the test.
    QTest::newRow("FIFO") << "fifo"
                          << "a FIFO";
    QTest::newRow("folder") << "folder"
                            << "a folder";
    QTest::newRow("link to nowhere") << "dangling"
                                     << "which does not exist";
}

void TestSettingsStore::storeThatCannotBeUsed()
{
    QFETCH(QString, kind);
    QFETCH(QString, named);
    const QByteArray name = QFile::encodeName(path());
    if (kind == QLatin1String("loop"))
        QCOMPARE(::symlink("Tervalo.conf", name.constData()), 0);
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path()));
    else
        QCOMPARE(::symlink("nowhere/Tervalo.conf", name.constData()), 0);
    // lstat() describes the entry itself; stat() would follow the link and fail for both link
    // rows.
    struct stat before = {};
    QCOMPARE(::lstat(name.constData(), &before), 0);

    SettingsStore store;
    QCOMPARE(store.read(store::kPortKey, QLatin1String(kFallback)), QLatin1String(kFallback));
    const Fault problem = store.problem();
    QVERIFY(problem);
    QCOMPARE(problem->number, errc::StoreNotWritable);
    const QString text = QString::fromStdString(problem->description);
    QVERIFY2(text.contains(path()) && text.contains(named), qPrintable(text));

    const Fault written = store.write(store::kPortKey, QStringLiteral("5"));
    QVERIFY(written);
    // The write is refused for the same reason that the read reported.
    QCOMPARE(written->description, problem->description);
    struct stat after = {};
    QCOMPARE(::lstat(name.constData(), &after), 0); // left as it was: never replaced
    // A file renamed over the path would show another inode, and a link or FIFO turned into a
    // plain file another mode.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
}

void TestSettingsStore::twoProgramsWritingAtOnce()
{
    // The comment line belongs to neither writer, so it shows whether rewriting the file keeps
    // foreign lines.
    QVERIFY(writeFile("[Acces]\n; kept\n"));
    QProcess first;
    QProcess second;
    // Lets a writer's message about a failed write appear in the output of this test.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString self = QCoreApplication::applicationFilePath();
    first.start(self, {QStringLiteral("--writer"), QLatin1String(store::kPortKey)});
    // Both are started before either is waited for, so that their writes overlap.
    second.start(self, {QStringLiteral("--writer"), QLatin1String(store::kSettingsKey)});
    QVERIFY(first.waitForFinished(120000));
    QVERIFY(second.waitForFinished(120000));
    // A writer stops with status 1 at its first failed write, so 0 means that all 300 succeeded,
    // however often the other one held the lock.
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);

    SettingsStore store;
    const QString last = QString::number(kWrites);
    // Each writer changes one key. If one put back a copy of the file read before the other's last
    // write, that last value would be missing here.
    QCOMPARE(store.read(store::kPortKey, {}), QLatin1String(store::kPortKey) + last);
    QCOMPARE(store.read(store::kSettingsKey, {}), QLatin1String(store::kSettingsKey) + last);
    QVERIFY(fileContent().contains("; kept\n"));
    // The section line, the kept comment and one line for each of the two keys make four.
    QCOMPARE(fileContent().count('\n'), 4); // no line lost, none doubled
    QVERIFY(!QFile::exists(path() + QStringLiteral(".lock")));
}

// Writes `key` the given number of times, each a new value, as a window writes at every
// keystroke; status 1 when a write failed.
static int writeMany(const char *key)
{
    SettingsStore store;
    for (int i = 1; i <= kWrites; ++i) {
        // The value starts with its key, so a value that landed under the wrong key would be
        // noticed.
        if (const Fault fault = store.write(key, QLatin1String(key) + QString::number(i))) {
            std::fprintf(stderr, "%s\n", fault->description.c_str());
            return 1;
        }
    }
    return 0;
}

void TestSettingsStore::savedLaterWhileLocked()
{
    // Another program's write in progress: its lock file, held with flock as the lock's own
    // taking holds it, so that it is not taken for one left behind.
    QVERIFY(QDir().mkpath(folder()));
    const QByteArray lockPath = QFile::encodeName(path() + QStringLiteral(".lock"));
    // O_EXCL makes this fail if a lock file is already there, so the one held is surely made here.
    int held = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The name is removed while the lock is still held, so nobody can find the file there unlocked
    // and take it for one left behind.
    auto release = [&] {
        ::unlink(lockPath.constData());
        ::close(held);
        held = -1;
    };

    SettingsStore store;
    StoreLater later(store);
    // A taken lock is no fault for save(): the value is kept in memory for a later retry().
    QCOMPARE(later.save(store::kPortKey, QStringLiteral("3")), Fault());
    QCOMPARE(later.save(store::kPortKey, QStringLiteral("4")), Fault()); // the latest is kept
    QCOMPARE(later.save(store::kSettingsKey, QStringLiteral("4800,N,8,1")), Fault());
    QVERIFY(later.hasPending());
    QCOMPARE(later.retry(), Fault());
    QVERIFY(later.hasPending());
    // Reading the store gives what is in the file, not what is waiting.
    QCOMPARE(store.read(store::kPortKey, QLatin1String(kFallback)), QLatin1String(kFallback));

    // A flush that finds the lock still taken gives up after its wait and says why.
    const Fault given = later.flush(0);
    QVERIFY(given);
    QCOMPARE(given->number, errc::StoreNotWritable);
    QVERIFY2(QString::fromStdString(given->description).contains(QStringLiteral("kept locked")),
             given->description.c_str());
    // The failed flush also drops what was waiting: PortS=4 and the settings text are given up.
    QVERIFY(!later.hasPending());

    QCOMPARE(later.save(store::kPortKey, QStringLiteral("5")), Fault());
    // A key made for the write (a port's relay rules), gone once the call has returned: what is
    // kept is the key as it was.
    {
        QByteArray key = store::relayRulesKey(5);
        QCOMPARE(later.save(key.constData(), QStringLiteral("1 name=pump")), Fault());
        // Overwrites the buffer before it is freed, so a pointer kept in place of a copy could not
        // pass by still finding the old bytes.
        key.fill('X');
    }
    QCOMPARE(later.pendingValue("Relee5"), std::optional<QString>(QStringLiteral("1 name=pump")));
    QCOMPARE(later.pendingValue("Relee6"), std::optional<QString>());
    release();
    // With the lock gone, one retry writes both waiting keys and leaves nothing pending.
    QCOMPARE(later.retry(), Fault());
    QVERIFY(!later.hasPending());
    QCOMPARE(later.pendingValue("Relee5"), std::optional<QString>());
    QCOMPARE(store.read(store::kPortKey, {}), QStringLiteral("5"));
    QCOMPARE(store.read("Relee5", {}), QStringLiteral("1 name=pump"));
    QCOMPARE(store.read(store::kSettingsKey, {}), QString()); // dropped by the failed flush
    // Nothing kept: a value is saved at once.
    QCOMPARE(later.save(store::kSettingsKey, QStringLiteral("4800,N,8,1")), Fault());
    QVERIFY(!later.hasPending());
    QCOMPARE(store.read(store::kSettingsKey, {}), QStringLiteral("4800,N,8,1"));
}

// Written out instead of using Qt Test's macro, because the writer mode must be recognised before
// Qt Test sees the arguments, which it would not know. The writer gets exactly two: the flag and
// the key to write.
int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--writer") == 0) {
        QCoreApplication app(argc, argv);
        return writeMany(argv[2]);
    }
    QCoreApplication app(argc, argv);
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_store.moc"
