// SPDX-License-Identifier: MIT
// The window's board: the "Placa" menu (kind, Modbus address, relays, answer time), the pictures
// of the relays a board does not have, and a board that has stopped answering.
#include "form1.h"
#include "ui_form1.h"

#include "picture_box.h"

#include <QInputDialog>

using tervalo::RelayControl;
using tervalo::RuntimeError;
namespace store = tervalo::store;

// --- The board -------------------------------------------------------------------------------

void Form1::Placa_Click(tervalo::board::Kind kind)
{
    // The change is made on a copy: chooseBoard compares it with the session's board, which must
    // still be the old one then.
    tervalo::board::Board board = m_session.board();
    board.kind = kind;
    // An address set for a Modbus board is not carried over to a kind that has none; going back to
    // Modbus later starts from the default address.
    if (!tervalo::board::isModbus(kind))
        board.address = tervalo::board::kDefaultAddress;
    chooseBoard(board);
}

void Form1::PlacaRelee_Click()
{
    bool ok = false;
    const int relays =
        QInputDialog::getInt(this, QStringLiteral("Relee"), QStringLiteral("Releele placii (1-8):"),
                             m_session.board().relays, 1, tervalo::board::kRelays, 1, &ok);
    // Cancel leaves the board and the port as they are. Accepting the number unchanged still goes
    // through chooseBoard, which sees an equal board.
    if (!ok)
        return;
    tervalo::board::Board board = m_session.board();
    // The dialog's limits keep the number within a byte, so the cast loses nothing.
    board.relays = std::uint8_t(relays);
    chooseBoard(board);
}

void Form1::PlacaAdresa_Click()
{
    bool ok = false;
    const int address = QInputDialog::getInt(
        this, QStringLiteral("Adresa Modbus"), QStringLiteral("Adresa placii (1-247):"),
        m_session.board().address, 1, tervalo::board::kHighestAddress, 1, &ok);
    if (!ok)
        return;
    tervalo::board::Board board = m_session.board();
    // Only a Modbus kind uses an address, so giving one to another kind changes the kind: an ff
    // board given 5 becomes a Modbus coil board at 5, while a register board stays one.
    if (!tervalo::board::isModbus(board.kind))
        board.kind = tervalo::board::Kind::Modbus;
    board.address = std::uint8_t(address);
    chooseBoard(board);
}

void Form1::chooseBoard(const tervalo::board::Board &board)
{
    guarded([&] {
        // Choosing the same board again neither closes the port nor stores anything, but useBoard
        // still runs: the click may have changed the menu's check marks, and it sets them again.
        if (board == m_session.board()) {
            useBoard(board);
            return;
        }
        // Another board is spoken to from the next opening on, as new settings are. What the
        // window keeps ends with the port it held.
        if (MSComm1.PortOpen()) {
            // Keeping ends while the port is still open, and both steps come before useBoard, so
            // the port closes with the old board still in the session.
            m_relays.endKeeping();
            m_session.cmdClose_Click();
        }
        useBoard(board);
        store(store::kBoardKey, QString::fromStdString(tervalo::board::boardName(board)));
    });
}

// `driven` may have fewer relays than the board chosen in the menu, when the read at opening found
// fewer. Indexes count from 0: with 4 driven relays, index 3 (relay 4) stays usable and index 4
// (relay 5) is absent.
void Form1::showBoardSize(const tervalo::board::Board &driven)
{
    const QString name = QString::fromStdString(tervalo::board::boardName(m_session.board()));
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        const bool absent = i >= driven.relays;
        // Equal counts mean the menu's choice is the reason; otherwise the count came from the
        // board itself. A relay that is present gets an empty text, which also clears an earlier
        // reason from its tooltip.
        const QString why =
            !absent ? QString()
            : driven.relays == m_session.board().relays
                ? QStringLiteral("Relay %1 is absent: the board chosen in \"Placa\" (%2) has %3")
                      .arg(i + 1)
                      .arg(name, driven.relays == 1
                                     ? QStringLiteral("1 relay")
                                     : QStringLiteral("%1 relays").arg(driven.relays))
                : QStringLiteral("Relay %1 is absent: the board read at opening has %2")
                      .arg(i + 1)
                      .arg(driven.relays == 1 ? QStringLiteral("1 relay")
                                              : QStringLiteral("%1 relays").arg(driven.relays));
        if (auto *box = qobject_cast<PictureBox *>(Picture1[i]))
            box->showAbsent(why);
        RLOp[i]->setEnabled(!absent);
        RLOp[i]->setToolTip(why);
    }
    if (m_keeper)
        m_keeper->setRelayCount(driven.relays);
}

void Form1::useBoard(const tervalo::board::Board &board)
{
    // The session comes first: showBoardSize below reads the board's name and relay count back
    // from it.
    m_session.setBoard(board);
    // The last switch-off keeps ready-made frames of its own, so without this it would end the
    // program with the former board's frames.
    m_exitSwitchOff.setBoard(board);
    if (m_keeper)
        m_keeper->setBoard(board, m_session.answerTimeMs()); // the shortest pulse it takes
    showBoardSize(board);
    const bool ff = board.kind == tervalo::board::Kind::Ff;
    ui->PlacaFF->setChecked(ff);
    ui->PlacaA0->setChecked(board.kind == tervalo::board::Kind::A0);
    ui->PlacaModbus->setChecked(board.kind == tervalo::board::Kind::Modbus);
    ui->PlacaRegistre->setChecked(board.kind == tervalo::board::Kind::Registers);
    ui->PlacaAdresa->setText(QStringLiteral("Adresa Modbus: %1...").arg(board.address));
    ui->PlacaRelee->setText(QStringLiteral("Relee: %1...").arg(board.relays));
    // Saved on the first call only, before the loop below can replace the tooltips; saved later,
    // the "Only for ff boards" text could be taken for a field's own.
    if (m_fieldTips.isEmpty()) {
        for (QLineEdit *field : Text4)
            m_fieldTips << field->toolTip();
        for (QLineEdit *field : Text5)
            m_fieldTips << field->toolTip();
    }
    // The command frame's bytes are an ff board's; the other kinds' frames are Tervalo's own.
    const QString why =
        QStringLiteral("Only for ff boards: for the board chosen in \"Placa\" (%1), Tervalo "
                       "builds the frames itself")
            .arg(QString::fromStdString(tervalo::board::boardName(board)));
    // Runs on across both lists, in the order the tooltips were saved: Text4's, then Text5's.
    int tip = 0;
    for (const auto *fields : {&Text4, &Text5}) {
        for (QLineEdit *field : *fields) {
            field->setEnabled(ff);
            field->setToolTip(ff ? m_fieldTips.value(tip) : why);
            ++tip;
        }
    }
}

void Form1::PlacaRaspuns_Click()
{
    bool ok = false;
    const int ms =
        QInputDialog::getInt(this, QStringLiteral("Timp de raspuns"),
                             QStringLiteral("Cat asteapta raspunsul placii Modbus, in ms (%1-%2):")
                                 .arg(tervalo::board::kLeastAnswerTimeMs)
                                 .arg(tervalo::board::kLongestAnswerTimeMs),
                             m_session.answerTimeMs(), tervalo::board::kLeastAnswerTimeMs,
                             tervalo::board::kLongestAnswerTimeMs, 10, &ok);
    if (!ok)
        return;
    guarded([&] {
        // Compared before useAnswerTime overwrites the session's value. An unchanged time is not
        // stored, so a store without the key stays without it.
        const bool changed = ms != m_session.answerTimeMs();
        useAnswerTime(ms);
        if (changed)
            store(store::kAnswerTimeKey, QString::number(ms));
    });
}

void Form1::loadAnswerTime()
{
    // Stored only once chosen: a store without it waits as long as libmodbus does.
    const QString stored = m_store.read(store::kAnswerTimeKey, QString());
    // The null default marks a missing key; a text that is empty but not null goes on to
    // storedAnswerTime.
    if (stored.isNull()) {
        useAnswerTime(tervalo::board::kDefaultAnswerTimeMs);
        return;
    }
    // The time that comes back is put to use even when there is a warning, which is shown only
    // afterwards.
    std::string warning;
    useAnswerTime(tervalo::board::storedAnswerTime(stored.toStdString(), &warning));
    if (!warning.empty())
        showFault(RuntimeError{tervalo::errc::InvalidArgument, "The " + warning});
}

void Form1::useAnswerTime(int ms)
{
    // The others take the time read back from the session, so they and the menu show and use what
    // it holds.
    m_session.setAnswerTime(ms);
    m_exitSwitchOff.setAnswerTime(m_session.answerTimeMs());
    if (m_keeper)
        m_keeper->setBoard(m_session.drivenBoard(), m_session.answerTimeMs());
    ui->PlacaRaspuns->setText(
        QStringLiteral("Timp de raspuns: %1 ms...").arg(m_session.answerTimeMs()));
}

// `why` is used only when the board is silent; answering again passes an empty text in place of
// the message. The description is filled in last, so a percent sign in it is not taken for a
// marker.
void Form1::showAnswering(bool answering, const RuntimeError &why)
{
    // Told on every relay's picture, in its tooltip and description; the layout stays.
    const QString text =
        answering ? QString()
                  : QStringLiteral("The board does not answer: %1 requests in a row went "
                                   "unanswered (%2 %3)")
                        .arg(tervalo::PortSession::kMostUnanswered)
                        .arg(why.number)
                        .arg(QString::fromStdString(why.description));
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        if (auto *box = qobject_cast<PictureBox *>(Picture1[i]))
            box->showNotAnswering(text);
    }
}
