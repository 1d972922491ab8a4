// SPDX-License-Identifier: MIT
// What is remembered between runs: the port number restored at load with the detected port as
// default and written back at once, written at every change, and the settings text.
#include "form_rig.h"
#include "picture_box.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QtTest>

#include <thread>

#ifndef Q_OS_WIN
#include "board_player.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Another program in the middle of a write: the lock file beside the store, held with flock as
// the store's own locking holds it, so that it is never taken for one left behind.
class StoreLockHeld
{
public:
    StoreLockHeld() : m_path(QFile::encodeName(storePath() + QStringLiteral(".lock")))
    {
        QDir().mkpath(QFileInfo(storePath()).path());
        m_fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            release();
            return;
        }
        const QByteArray owner = "1\nanother-program\n\n";
        m_held = ::write(m_fd, owner.constData(), size_t(owner.size())) == owner.size();
    }
    ~StoreLockHeld() { release(); }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_fd >= 0) {
            ::unlink(m_path.constData());
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_held = false;
};

} // namespace
#endif

class TestFormSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initFormTests(); }
    void restoreAtLoad_data();
    void restoreAtLoad();
    void restoreHandWritten_data();
    void restoreHandWritten();
    void handWrittenSettingsKept_data();
    void handWrittenSettingsKept();
    void writtenBackBeforeFirstShow();
    void typingStoresEachKeystroke_data();
    void typingStoresEachKeystroke();
    void emptyingStoresZero();
    void typingWhileTheStoreIsLocked_data();
    void typingWhileTheStoreIsLocked();
    void storeLockedLongIsToldOnce();
    void pickingFromList_data();
    void pickingFromList();
    void portFieldFocusLossStores();
    void changeWhilePortOpenWaitsForNextOpening();
    void settingsFieldStoredOnFocusLoss();
    void settingsTextRestoredAtNextStart();
    void fileIsWhereTheUserLooks();
    void boardChosenFromTheMenu_data();
    void boardChosenFromTheMenu();
    void boardNeverChosenIsNotStored();
    void smallerBoard();
    void unknownStoredBoardFallsBackToFf();
    void answerTimeChosenFromTheMenu();
    void storedAnswerTimeThatCannotBeUsed();
    void silentBoardShownOnThePictures();
};

void TestFormSettings::restoreAtLoad_data()
{
    QTest::addColumn<QVariant>("before"); // null: nothing stored
    QTest::addColumn<int>("detected");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("after");
    QTest::newRow("nothing stored, no adapter") << QVariant() << 0 << "0"
                                                << "0";
    QTest::newRow("nothing stored, COM3 found") << QVariant() << 3 << "3"
                                                << "3";
    QTest::newRow("5 stored, COM3 found") << QVariant("5") << 3 << "5"
                                          << "5";
    // A stored number that names no port is "no port yet": the adapter found now is proposed.
    QTest::newRow("0 stored, COM3 found") << QVariant("0") << 3 << "3"
                                          << "3";
    QTest::newRow("0 stored, no adapter") << QVariant("0") << 0 << "0"
                                          << "0";
    QTest::newRow("empty stored, COM3 found") << QVariant("") << 3 << "3"
                                              << "3";
    QTest::newRow("empty stored, no adapter") << QVariant("") << 0 << ""
                                              << "0";
    QTest::newRow("0.4 stored, COM3 found") << QVariant("0.4") << 3 << "3"
                                            << "3";
    QTest::newRow("COM3 stored by hand, COM4 found") << QVariant("COM3") << 4 << "4"
                                                     << "4";
    QTest::newRow("5 stored, no adapter") << QVariant("5") << 0 << "5"
                                          << "5";
    // Rounded, a stored number that names a port wins (port 5: the rig's own, as the closing
    // writes its off lines there; under Wine port 1 would be the machine's own first port).
    QTest::newRow("4.6 stored, COM3 found") << QVariant("4.6") << 3 << "4.6"
                                            << "4.6";
    QTest::newRow("COM3 stored by hand") << QVariant("COM3") << 0 << "COM3"
                                         << "0";
    QTest::newRow("3.5 stored") << QVariant("3.5") << 0 << "3.5"
                                << "3.5";
    QTest::newRow("3,5 stored under a comma locale") << QVariant("3,5") << 0 << "3,5"
                                                     << "3";
    QTest::newRow("Combo1 stored") << QVariant("Combo1") << 0 << "Combo1"
                                   << "0";
}

void TestFormSettings::restoreAtLoad()
{
    QFETCH(QVariant, before);
    QFETCH(int, detected);
    QFETCH(QString, field);
    QFETCH(QString, after);
    FormRig rig(before, std::uint8_t(detected));
    QCOMPARE(rig.detections, 1); // detection runs at every start
    QCOMPARE(rig.form->Text1->currentText(), field);
    QCOMPARE(stored("PortS").toString(), after);
    QCOMPARE(rig.form->Text1->currentIndex(), -1); // no list item is selected
    QVERIFY(!rig.form->portOpen());                // the port stays closed at load
}

void TestFormSettings::restoreHandWritten_data()
{
    QTest::addColumn<QByteArray>("file"); // the store as someone typed it
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("after");
    QTest::newRow("3,5 without quotes") << QByteArray("[Acces]\nPortS=3,5\n") << "3,5"
                                        << "3";
    QTest::newRow("blanks around") << QByteArray("[Acces]\nPortS = 7 \n") << "7"
                                   << "7";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[Acces]\nPortS=4\n") << "4"
                                     << "4";
    QTest::newRow("section line never closed") << QByteArray("[Acces\nPortS=6\n") << "6"
                                               << "6";
    QTest::newRow("line without an equals sign")
        << QByteArray("[Acces]\nnonsense\nPortS=8\n") << "8"
        << "8";
    QTest::newRow("line ends of Windows") << QByteArray("[Acces]\r\nPortS=9\r\n") << "9"
                                          << "9";
    QTest::newRow("escape as QSettings writes it")
        << QByteArray("[Acces]\nPortS=\"1\\x32\"\n") << "12"
        << "12";
    QTest::newRow("comment after the value") << QByteArray("[Acces]\nPortS=11 ; mine\n") << "11"
                                             << "11";
    QTest::newRow("same key in another section")
        << QByteArray("[Other]\nPortS=3\n[Acces]\nPortS=2\n") << "2"
        << "2";
}

void TestFormSettings::restoreHandWritten()
{
#ifdef Q_OS_WIN
    QSKIP("the store on Windows is the user's registry: there is no file to write by hand");
#endif
    QFETCH(QByteArray, file);
    QFETCH(QString, field);
    QFETCH(QString, after);
    QVERIFY(writeStoreText(file));
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(rig.form->Text1->currentText(), field);
    QCOMPARE(stored("PortS").toString(), after);
    QCOMPARE(rig.messages.texts, QStringList());
}

void TestFormSettings::handWrittenSettingsKept_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("text");
    QTest::newRow("typed without quotes") << QByteArray("Setari=19200,N,8,1") << "19200,N,8,1";
    QTest::newRow("blanks after the commas")
        << QByteArray("Setari=19200, N, 8, 1") << "19200, N, 8, 1";
    QTest::newRow("quoted as QSettings writes it")
        << QByteArray("Setari=\"19200,N,8,1\"") << "19200,N,8,1";
}

void TestFormSettings::handWrittenSettingsKept()
{
#ifdef Q_OS_WIN
    QSKIP("the store on Windows is the user's registry: there is no file to write by hand");
#endif
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    QVERIFY(writeStoreText("[Acces]\nPortS=5\n" + line + "\n"));
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(rig.form->Text2->text(), text);
    QCOMPARE(stored("Setari").toString(), text);

    // Writing the port number, or the settings text unchanged, leaves the line as it was typed.
    rig.form->Text1->setEditText("7");
    rig.form->Text2_LostFocus();
    QVERIFY2(storeText().contains("\n" + line + "\n"), storeText().constData());
    QCOMPARE(stored("PortS").toString(), QStringLiteral("7"));

    // A new text is written so that earlier versions read it back as well.
    rig.form->Text2->setText("4800,E,7,2");
    rig.form->Text2_LostFocus();
    QCOMPARE(stored("Setari").toString(), QStringLiteral("4800,E,7,2"));
    QCOMPARE(storeFile().value("Acces/Setari").toString(), QStringLiteral("4800,E,7,2"));
    QCOMPARE(storeFile().value("Acces/PortS").toString(), QStringLiteral("7"));
    QCOMPARE(rig.messages.texts, QStringList());
}

void TestFormSettings::writtenBackBeforeFirstShow()
{
    FormRig rig(QVariant(), 7, /*load=*/false);
    QCOMPARE(stored("PortS"), QVariant());
    rig.form->Form_Load();
    QVERIFY(!rig.form->isVisible());
    QCOMPARE(stored("PortS").toString(), QStringLiteral("7"));
}

void TestFormSettings::typingStoresEachKeystroke_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("afterEachKey");
    QTest::newRow("abc") << "abc" << QStringList{"0", "0", "0"};
    QTest::newRow("12") << "12" << QStringList{"1", "12"};
    QTest::newRow("3.5") << "3.5" << QStringList{"3", "3", "3.5"};
    QTest::newRow("leading blank") << " 7" << QStringList{"0", "7"};
    QTest::newRow("7 and letters") << "7ab" << QStringList{"7", "7", "7"};
    QTest::newRow("hex") << "&H1F" << QStringList{"0", "0", "1", "31"};
}

void TestFormSettings::typingStoresEachKeystroke()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, afterEachKey);
    FormRig rig;
    QLineEdit *edit = rig.form->Text1->lineEdit();
    edit->clear();
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClicks(edit, typed.mid(i, 1));
        QCOMPARE(stored("PortS").toString(), afterEachKey.at(i));
    }
    QCOMPARE(rig.form->Text1->currentText(), typed); // the field keeps the text as typed
}

void TestFormSettings::emptyingStoresZero()
{
    FormRig rig(QStringLiteral("12"));
    QLineEdit *edit = rig.form->Text1->lineEdit();
    edit->end(false);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(stored("PortS").toString(), QStringLiteral("1"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(stored("PortS").toString(), QStringLiteral("0"));
}

void TestFormSettings::typingWhileTheStoreIsLocked_data()
{
    QTest::addColumn<QString>("released"); // when the other program lets go of the store
    QTest::newRow("while the window is open") << "open";
    QTest::newRow("before the window closes") << "before close";
    QTest::newRow("while the window closes") << "during close";
}

void TestFormSettings::typingWhileTheStoreIsLocked()
{
    // Keystrokes never wait for another program's hold on the store, and the last value typed
    // is the one stored once the hold ends, also when the window closes meanwhile.
#ifdef Q_OS_WIN
    QSKIP("the store on Windows is the user's registry: it has no lock file");
#else
    QFETCH(QString, released);
    FormRig rig;
    QLineEdit *edit = rig.form->Text1->lineEdit();
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("12"));
    QCOMPARE(stored("PortS").toString(), QStringLiteral("12"));
    StoreLockHeld lock;
    QVERIFY(lock.isHeld());
    // Back to the port of the test's device, a keystroke at a time: 1, empty, 5.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, QStringLiteral("5"));
    // A keystroke that waited for the lock as long as a write may would have said so (8030).
    QVERIFY(rig.messages.seen.isEmpty());
    QCOMPARE(stored("PortS").toString(), QStringLiteral("12")); // nothing written under the lock

    if (released == QStringLiteral("open")) {
        lock.release();
        QTRY_COMPARE(stored("PortS").toString(), QStringLiteral("5"));
    } else if (released == QStringLiteral("before close")) {
        lock.release();
        rig.form->close();
        QCOMPARE(stored("PortS").toString(), QStringLiteral("5"));
    } else {
        // Let go once the close has sent its off lines: the store is saved after them, and
        // the close waits for the lock as a write always may.
        std::thread other([&] {
            (void)rig.pty.read(6, 5000);
            lock.release();
        });
        rig.form->close();
        other.join();
        QCOMPARE(stored("PortS").toString(), QStringLiteral("5"));
    }
    QVERIFY2(rig.messages.seen.isEmpty(), qPrintable(rig.messages.texts.join(QLatin1Char('\n'))));
#endif
}

void TestFormSettings::storeLockedLongIsToldOnce()
{
    // A hold longer than a write waits is told once, as a write that gave up told it; the value
    // typed is still kept and saved when the hold ends.
#ifdef Q_OS_WIN
    QSKIP("the store on Windows is the user's registry: it has no lock file");
#else
    FormRig rig(QStringLiteral("15"));
    StoreLockHeld lock;
    QVERIFY(lock.isHeld());
    QLineEdit *edit = rig.form->Text1->lineEdit();
    edit->home(false);
    QTest::keyClick(edit, Qt::Key_Delete); // "5", the test's device
    QTRY_COMPARE_WITH_TIMEOUT(rig.messages.numbers(), QList<int>{8030}, 20000);
    QVERIFY2(rig.messages.texts[0].contains(QStringLiteral("kept locked by another program")),
             qPrintable(rig.messages.texts[0]));
    QCOMPARE(stored("PortS").toString(), QStringLiteral("15"));
    lock.release();
    QTRY_COMPARE(stored("PortS").toString(), QStringLiteral("5"));
    QCOMPARE(rig.messages.seen.size(), 1);
    rig.form->close();
    QCOMPARE(rig.messages.seen.size(), 1);
#endif
}

void TestFormSettings::pickingFromList_data()
{
    QTest::addColumn<int>("row");
    QTest::newRow("another number") << 6;
    // The text does not change, so only the pick itself can write.
    QTest::newRow("the number shown") << 4;
}

void TestFormSettings::pickingFromList()
{
    QFETCH(int, row);
    FormRig rig(QStringLiteral("5"));
#ifdef Q_OS_WIN
    storeFile().setValue("Acces/PortS", "99"); // someone else changed it meanwhile
#else
    QVERIFY(writeStoreText("[Acces]\nPortS=99\n")); // someone else changed it meanwhile
#endif
    QCOMPARE(stored("PortS").toString(), QStringLiteral("99"));
    QComboBox *combo = rig.form->Text1;
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    QVERIFY(QTest::qWaitForWindowExposed(view->window()));
    const QString picked = combo->itemText(row);
    const QRect item = view->visualRect(combo->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    QTRY_VERIFY(!view->isVisible());
    QCOMPARE(combo->currentText(), picked);
    QCOMPARE(stored("PortS").toString(), picked);
}

void TestFormSettings::portFieldFocusLossStores()
{
    FormRig rig(QStringLiteral("5"));
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    rig.form->Text1->setFocus(Qt::TabFocusReason);
#ifdef Q_OS_WIN
    storeFile().setValue("Acces/PortS", "99"); // someone else changed it meanwhile
#else
    QVERIFY(writeStoreText("[Acces]\nPortS=99\n")); // someone else changed it meanwhile
#endif
    rig.form->Text4[0]->setFocus(Qt::TabFocusReason);
    QCOMPARE(stored("PortS").toString(), QStringLiteral("5"));
}

void TestFormSettings::changeWhilePortOpenWaitsForNextOpening()
{
#ifdef Q_OS_WIN
    QSKIP("needs a second port with a far end to read; the Windows run links one pair");
#else
    FormRig rig;
    Pty other;
    sharedConfig().mapPort(8, other.slavePath());
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty.read(3).size(), 3);
    rig.form->Text1->setEditText("8");
    QCOMPARE(stored("PortS").toString(), QStringLiteral("8"));
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0100")); // still the old port
    rig.form->findChild<QAction *>("InchidePort")->trigger();
    rig.pty.read(6);
    QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
    QCOMPARE(other.read(3), QByteArray::fromHex("ff0101"));
#endif
}

void TestFormSettings::settingsFieldStoredOnFocusLoss()
{
    FormRig rig;
    QApplication::setActiveWindow(rig.form.get());
    QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
    QLineEdit *field = rig.form->Text2;
    field->setFocus(Qt::TabFocusReason);
    QCOMPARE(stored("Setari"), QVariant()); // entering writes nothing
    rig.form->Text4[0]->setFocus(Qt::TabFocusReason);
    QCOMPARE(stored("Setari").toString(), QStringLiteral("9600,N,8,1")); // also unchanged
    field->setFocus(Qt::TabFocusReason);
    field->selectAll();
    QTest::keyClicks(field, "19200,N,8,1");
    QCOMPARE(stored("Setari").toString(), QStringLiteral("9600,N,8,1")); // not while typing
    QTest::keyClick(field, Qt::Key_Tab);
    QCOMPARE(stored("Setari").toString(), QStringLiteral("19200,N,8,1"));
    QCOMPARE(stored("PortS").toString(), QStringLiteral("5"));
}

void TestFormSettings::settingsTextRestoredAtNextStart()
{
    {
        FormRig first;
        first.form->Text2->setText("19200,E,7,1");
        first.form->Text2_LostFocus();
    }
    FormRig second(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(second.form->Text2->text(), QStringLiteral("19200,E,7,1"));
    QCOMPARE(second.form->Text1->currentText(), QStringLiteral("5"));
    // With nothing stored the field starts with the shipped settings, and reading wrote nothing.
    FormRig third;
    QCOMPARE(third.form->Text2->text(), QStringLiteral("9600,N,8,1"));
    QCOMPARE(stored("Setari"), QVariant());
}

void TestFormSettings::fileIsWhereTheUserLooks()
{
#ifdef Q_OS_WIN
    QSKIP("the store on Windows is the user's registry, not a file (tst_windows_port checks "
          "where it is kept)");
#else
    FormRig rig(QStringLiteral("4"));
    QFile file(sharedConfig().path() + "/Tervalo/Tervalo.conf");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[Acces]") && text.contains("PortS=4"), text.constData());
#endif
}

void TestFormSettings::boardChosenFromTheMenu_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("relay3On"); // what a click on relay 3 sends
    QTest::newRow("a0") << "PlacaA0"
                        << "a0" << QByteArray::fromHex("a00301a4");
    QTest::newRow("back to ff") << "PlacaFF"
                                << "ff" << QByteArray::fromHex("ff0301");
}

void TestFormSettings::boardChosenFromTheMenu()
{
    QFETCH(QString, action);
    QFETCH(QString, name);
    QFETCH(QByteArray, relay3On);
    {
        FormRig rig;
        // A port opened for one board is closed when another is chosen: it opens for the new one.
        rig.form->findChild<QAction *>(QStringLiteral("PlacaModbus"))->trigger();
        QCOMPARE(stored("Placa").toString(), QStringLiteral("modbus"));
        rig.form->findChild<QAction *>(action)->trigger();
        QCOMPARE(stored("Placa").toString(), name);
        QCOMPARE(rig.form->findChild<QAction *>(action)->isChecked(), true);
        QCOMPARE(rig.form->findChild<QAction *>(QStringLiteral("PlacaModbus"))->isChecked(), false);
        // The command frame's bytes are an ff board's alone.
        const bool ff = name == QLatin1String("ff");
        for (QLineEdit *field : rig.form->Text4) {
            QCOMPARE(field->isEnabled(), ff);
            QCOMPARE(field->toolTip().startsWith(QStringLiteral("Only for ff boards")), !ff);
        }
        QTest::mouseClick(rig.form->Releu[2], Qt::LeftButton);
        QCOMPARE(rig.pty.read(int(relay3On.size())), relay3On);
        QVERIFY(rig.form->portOpen());
        rig.form->findChild<QAction *>(QStringLiteral("PlacaModbus"))->trigger();
        QVERIFY(!rig.form->portOpen());
        rig.form->findChild<QAction *>(action)->trigger();
        QVERIFY(rig.messages.texts.isEmpty());
    }
    // The next start speaks to the board chosen.
    FormRig next(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(tervalo::board::boardName(next.form->board()), name.toStdString());
    QCOMPARE(next.form->findChild<QAction *>(action)->isChecked(), true);
}

// A four-relay board: pictures 5 to 8 are disabled and say why, "all" is relays 1 to 4, and the
// close switches those off. The size comes from the menu and is stored with the kind.
void TestFormSettings::smallerBoard()
{
    {
        FormRig first;
        QSettings settings = storeFile();
        settings.setValue("Acces/Placa", QStringLiteral("a0"));
        settings.sync();
    }
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    auto *relays = rig.form->findChild<QAction *>(QStringLiteral("PlacaRelee"));
    QVERIFY(relays);
    QTimer::singleShot(0, [] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->setIntValue(4);
        dialog->accept();
    });
    relays->trigger();
    QCOMPARE(stored("Placa").toString(), QStringLiteral("a0:4"));
    QCOMPARE(relays->text(), QStringLiteral("Relee: 4..."));
    for (int index = 0; index < 8; ++index) {
        auto *box = qobject_cast<PictureBox *>(rig.form->Picture1[index]);
        QVERIFY(box);
        const bool absent = index >= 4;
        QCOMPARE(rig.form->Releu[index]->isEnabled(), !absent);
        QCOMPARE(rig.form->RLOp[index]->isEnabled(), !absent);
        QCOMPARE(box->isAbsent(), absent);
        if (absent) {
            const QString why = QStringLiteral("Relay %1 is absent").arg(index + 1);
            QVERIFY2(rig.form->Releu[index]->toolTip().startsWith(why),
                     qPrintable(rig.form->Releu[index]->toolTip()));
            QVERIFY(box->accessibleDescription().startsWith(why));
            QVERIFY(rig.form->Releu[index]->accessibleDescription().startsWith(why));
            QVERIFY(box->toolTip().contains(QStringLiteral("a0:4")));
        }
    }
    // A click on an absent relay's picture sends nothing; All ON is relays 1 to 4.
    QTest::mouseClick(rig.form->Releu[5], Qt::LeftButton);
    QTest::mouseClick(rig.form->findChild<ImageBox *>("ON"), Qt::LeftButton);
    const QByteArray allOn = QByteArray::fromHex("a00101a2a00201a3a00301a4a00401a5");
    QCOMPARE(rig.pty.read(int(allOn.size())).toHex(), allOn.toHex());
    QVERIFY(rig.messages.texts.isEmpty());
    rig.form->close();
    const QByteArray off = QByteArray::fromHex("a00100a1a00100a1a00200a2a00300a3a00400a4");
    QCOMPARE(rig.pty.read(int(off.size())).toHex(), off.toHex());
    QCOMPARE(rig.pty.read(1, 200), QByteArray());
}

void TestFormSettings::boardNeverChosenIsNotStored()
{
    {
        FormRig rig;
        QTest::mouseClick(rig.form->Releu[0], Qt::LeftButton);
        QCOMPARE(rig.pty.read(3), QByteArray::fromHex("ff0101"));
    }
    QCOMPARE(stored("Placa"), QVariant());
    QVERIFY(!storeText().contains("Placa"));
}

void TestFormSettings::unknownStoredBoardFallsBackToFf()
{
    {
        FormRig first;
        QSettings settings = storeFile();
        settings.setValue("Acces/Placa", QStringLiteral("modbus:300"));
        settings.sync();
    }
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(rig.messages.numbers(), QList<int>{tervalo::errc::InvalidArgument});
    QVERIFY2(rig.messages.texts.front().contains(QStringLiteral("modbus:300")),
             qPrintable(rig.messages.texts.front()));
    QCOMPARE(rig.form->board(), tervalo::board::Board{});
    QVERIFY(rig.form->findChild<QAction *>(QStringLiteral("PlacaFF"))->isChecked());
    // Nothing was written over it: the operator's own text stays until a board is chosen.
    QCOMPARE(stored("Placa").toString(), QStringLiteral("modbus:300"));
}

// The Modbus answer time: 500 ms until one is chosen in "Placa", which stores it beside the
// board kind and is used from the next request on and at the next start.
void TestFormSettings::answerTimeChosenFromTheMenu()
{
    {
        FormRig rig;
        auto *answer = rig.form->findChild<QAction *>(QStringLiteral("PlacaRaspuns"));
        QVERIFY(answer);
        QCOMPARE(answer->text(), QStringLiteral("Timp de raspuns: 500 ms..."));
        QTimer::singleShot(0, [] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->intValue(), 500);
            dialog->setIntValue(1500);
            dialog->accept();
        });
        answer->trigger();
        QCOMPARE(stored("Raspuns").toString(), QStringLiteral("1500"));
        QCOMPARE(answer->text(), QStringLiteral("Timp de raspuns: 1500 ms..."));
        QVERIFY(rig.messages.texts.isEmpty());
    }
    FormRig next(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(next.form->findChild<QAction *>(QStringLiteral("PlacaRaspuns"))->text(),
             QStringLiteral("Timp de raspuns: 1500 ms..."));
    QCOMPARE(stored("Setari"), QVariant()); // beside the settings, never in them
}

void TestFormSettings::storedAnswerTimeThatCannotBeUsed()
{
    {
        FormRig first;
        QSettings settings = storeFile();
        settings.setValue("Acces/Raspuns", QStringLiteral("soon"));
        settings.sync();
    }
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    QCOMPARE(rig.messages.numbers(), QList<int>{tervalo::errc::InvalidArgument});
    QVERIFY2(rig.messages.texts.front().contains(QStringLiteral("\"soon\"")),
             qPrintable(rig.messages.texts.front()));
    QCOMPARE(rig.form->findChild<QAction *>(QStringLiteral("PlacaRaspuns"))->text(),
             QStringLiteral("Timp de raspuns: 500 ms..."));
    QCOMPARE(stored("Raspuns").toString(), QStringLiteral("soon")); // left as the operator wrote
}

// A Modbus board that has left three requests in a row unanswered is shown so on every relay's
// picture, in its tooltip and description, and no longer once it answers; the layout stays.
void TestFormSettings::silentBoardShownOnThePictures()
{
#ifdef Q_OS_WIN
    QSKIP("the board is played at a pseudo-terminal's master side");
#else
    {
        FormRig first;
        QSettings settings = storeFile();
        settings.setValue("Acces/Placa", QStringLiteral("modbus"));
        settings.setValue("Acces/Raspuns", QStringLiteral("50"));
        settings.sync();
    }
    FormRig rig(QVariant(), 0, /*load=*/true, /*keepStore=*/true);
    const auto box = [&](int index) {
        return qobject_cast<PictureBox *>(rig.form->Picture1[index]);
    };
    const QRect before = box(0)->geometry();
    // The read at opening, then two writes: three requests without an answer.
    for (int index = 0; index < 3; ++index) {
        QVERIFY(!box(0)->isNotAnswering());
        QTest::mouseClick(rig.form->Releu[index], Qt::LeftButton);
    }
    QCOMPARE(rig.messages.numbers(), QList<int>{tervalo::errc::NoAnswer}); // said once
    for (int index = 0; index < 8; ++index) {
        QVERIFY(box(index)->isNotAnswering());
        QVERIFY2(box(index)->toolTip().startsWith(QStringLiteral("The board does not answer: 3 "
                                                                 "requests in a row")),
                 qPrintable(box(index)->toolTip()));
        QVERIFY2(rig.form->Releu[index]->toolTip() == box(index)->toolTip(),
                 qPrintable(rig.form->Releu[index]->toolTip()));
        QVERIFY2(box(index)->accessibleDescription().endsWith(
                     QStringLiteral(", the board does not answer")),
                 qPrintable(box(index)->accessibleDescription()));
    }
    // Relays 2 and 3 were asked and nobody knows what they did.
    QVERIFY(!box(0)->isUnknown());
    QVERIFY(box(1)->isUnknown() && box(2)->isUnknown());
    QCOMPARE(box(0)->geometry(), before);
    // It answers again.
    rig.pty.readAvailable();
    BoardPlayer board(rig.pty, BoardPlayer::Answer::Right);
    QTest::mouseClick(rig.form->Releu[3], Qt::LeftButton);
    for (int index = 0; index < 8; ++index) {
        QVERIFY(!box(index)->isNotAnswering());
        QVERIFY(!box(index)->accessibleDescription().contains(QStringLiteral("does not answer")));
    }
    QVERIFY(box(3)->isSwitchedOn());
    QVERIFY(!box(1)->isUnknown()); // the read owed since then
    QCOMPARE(rig.messages.numbers(), QList<int>{tervalo::errc::NoAnswer});
#endif
}

QTEST_MAIN(TestFormSettings)
#include "tst_form1_settings.moc"
