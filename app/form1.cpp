// SPDX-License-Identifier: MIT
#include "form1.h"
#include "ui_form1.h"

#include "activation_focus.h"
#include "command_byte.h"
#include "device_record.h"
#include "fault_message.h"
#include "image_box.h"
#include "lean_style.h"
#include "numbers.h"
#include "picture_box.h"
#include "startup.h"
#include "window_look.h"
#include "window_pictures.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QMenuBar>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <exception>

using tervalo::RelayControl;
using tervalo::RuntimeError;
namespace store = tervalo::store;

namespace {

// How soon a value that found the store locked is tried again.
constexpr int kStoreRetryMs = 100;
// The design's client area, in pixels at 96 dots per inch.
constexpr int kClientWidth = 373;
constexpr int kClientHeight = 268;
// Designer keeps whole points; the design's small fonts are 9.75 pt.
constexpr int kDesignerSmallPoints = 10;
constexpr qreal kSmallPoints = 9.75;
// The icon sizes handed over with the window itself; the larger ones come after it is shown.
constexpr int kIconSizeAtStart = 64;
// How long a closing window waits for the lines it handed to another program that holds the
// device, all together.
constexpr int kClosingForwardMs = 3000;

// Focus that moves because a menu or a message box opened, or the operator switched to another
// program, is not the operator entering or leaving a field.
bool isFieldFocusChange(const QFocusEvent *event)
{
    return event->reason() != Qt::PopupFocusReason &&
           event->reason() != Qt::ActiveWindowFocusReason;
}

} // namespace

Form1::Platform Form1::defaultPlatform()
{
    return Platform{tervalo::PortMap::forUser(), [] { return Startup::FindVcpPort(); }};
}

Form1::Form1(Platform platform, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::Form1>()), m_platform(std::move(platform)),
      MSComm1(m_platform.portMap), m_session(MSComm1, *this), m_relays(m_session, *this)
{
    tervalo::useLeanStyle(); // before the menu bar asks the style for its icons
    ui->setupUi(this);
    collectControls();
    applyDesignFonts();
    showDesignPictures();
    tervalo::keepDesignColours(this, {ui->centralwidget, ui->Frame5, ui->Frame4}, {Text1, Text2},
                               {ui->Frame2});
    tervalo::prepareTextFields(ui->centralwidget);
    // Designer selects the first list item of the port field; the design selects none and shows
    // its design text until the load replaces it.
    const QString designText = Text1->currentText();
    Text1->setCurrentIndex(-1);
    Text1->setEditText(designText);
    // Meniu is part of the design but switched off: shown greyed out, it cannot be opened.
    ui->Meniu->menuAction()->setEnabled(false);
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    MSComm1.setTrace(&m_exitSwitchOff.trace());
    // The device must be the one the last Tervalo program to serve it had (8060); "Inchide
    // port" takes the one refused instead.
    MSComm1.setDeviceRecords([](const std::string &device) {
        return tervalo::endpoint::recordedDevice(QString::fromStdString(device));
    });
    MSComm1.setAcceptHint(QStringLiteral("If this device is the board now, choose \"Inchide "
                                         "port\" and then switch again"));
    keepOffLineForExit();
    connectAll();
    m_sharing = std::make_unique<SharingFront>(
        m_relays,
        SharedPort::Hooks{
            [this] { return deviceOfPortField(); }, [this] { return MSComm1.openDevice(); },
            [this](bool on, const RelayControl::LineBytes &bytes) {
                return writeRequestedLine(on, bytes);
            },
            [this](bool on, const RelayControl::LineBytes &bytes, std::optional<int> forMs,
                   bool *asAsked) {
                tervalo::Fault result;
                guarded([&] { result = m_relays.sendHere(on, bytes, forMs, asAsked); });
                return result;
            },
            [this](const RuntimeError &error) { showFault(error); },
            [this](const QString &address) {
                // The last switch-off reaches the holder when the window only
                // forwarded (no port of its own to write to).
                (void)m_exitSwitchOff.setHolderAddress(address);
            },
            [this](qintptr descriptor, int answersOwed) {
                m_exitSwitchOff.setHolderConnection(descriptor, answersOwed);
            },
            [this] { return m_keeper.get(); }},
        this);
    m_relays.setRoute(m_sharing.get());
    renewKeeper();
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        auto *box = qobject_cast<PictureBox *>(Picture1[i]);
        box->setHasMenu(true);
        connect(box, &PictureBox::menuRequested, this,
                [this, i](const QPoint &globalPos) { showRelayMenu(i, globalPos); });
    }
    // The first control in tab order that takes the focus, although it lies below the
    // visible part of the window at the design size.
    Text4[0]->setFocus(Qt::OtherFocusReason);
}

Form1::~Form1()
{
    // A window closed saves there; one only destroyed (a test's) still keeps what was typed.
    m_storeRetry.stop();
    (void)m_storeLater.flush();
}

void Form1::collectControls()
{
    Releu = {ui->Releu_0, ui->Releu_1, ui->Releu_2, ui->Releu_3,
             ui->Releu_4, ui->Releu_5, ui->Releu_6, ui->Releu_7};
    Picture1 = {ui->Picture1_0, ui->Picture1_1, ui->Picture1_2, ui->Picture1_3, ui->Picture1_4,
                ui->Picture1_5, ui->Picture1_6, ui->Picture1_7, ui->Picture1_8, ui->Picture1_9};
    Text4 = {ui->Text4_0, ui->Text4_1, ui->Text4_2};
    Text5 = {ui->Text5_0, ui->Text5_1, ui->Text5_2};
    RLOp = {ui->RLOp_0, ui->RLOp_1, ui->RLOp_2, ui->RLOp_3,
            ui->RLOp_4, ui->RLOp_5, ui->RLOp_6, ui->RLOp_7};
    Text1 = ui->Text1;
    Text2 = ui->Text2;
}

void Form1::applyDesignFonts()
{
    for (QWidget *widget : ui->centralwidget->findChildren<QWidget *>()) {
        QFont font = widget->font();
        if (font.family() == QLatin1String("Arial") && font.pointSize() == kDesignerSmallPoints) {
            font.setPointSizeF(kSmallPoints);
            widget->setFont(font);
        }
    }
}

void Form1::showDesignPictures()
{
    // Read once, at the size they are shown; the relay pictures share one copy of each.
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        Releu[i]->setPixmap(tervalo::buttonPicture(false, Releu[i]));
        qobject_cast<PictureBox *>(Picture1[i])->showSwitchedOn(false);
    }
    ui->ON->setPixmap(tervalo::buttonPicture(true, ui->ON));
    ui->OFF->setPixmap(tervalo::buttonPicture(false, ui->OFF));
    ui->Image1->setPixmap(tervalo::buttonPicture(true, ui->Image1));
    ui->Image2->setPixmap(tervalo::buttonPicture(false, ui->Image2));
    // The window system takes every size of the icon before it shows the window, and the two
    // largest are nine tenths of it: they follow once the window is on the screen.
    setWindowIcon(tervalo::programIcon(kIconSizeAtStart));
}

void Form1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (QWindow *window = windowHandle(); window && !m_fullIconGiven)
        window->installEventFilter(this);
}

void Form1::connectAll()
{
    for (int i = 0; i < RelayControl::kRelays; ++i) {
        const auto index = static_cast<std::int16_t>(i);
        connect(Releu[i], &ImageBox::clicked, this, [this, index] { Releu_Click(index); });
        connect(RLOp[i], &QAction::triggered, this, [this, index] { RLOp_Click(index); });
    }
    connect(ui->ON, &ImageBox::clicked, this, &Form1::ON_Click);
    connect(ui->OFF, &ImageBox::clicked, this, &Form1::OFF_Click);
    for (QLineEdit *field : Text4)
        connect(field, &QLineEdit::textChanged, this, &Form1::keepOffLineForExit);
    connect(Text1, &QComboBox::editTextChanged, this, &Form1::Text1_Change);
    connect(Text1, &QComboBox::activated, this, &Form1::Text1_Click);
    connect(ui->AllOn, &QAction::triggered, this, &Form1::AllOn_Click);
    connect(ui->AllOff, &QAction::triggered, this, &Form1::AllOff_Click);
    connect(ui->Deschide, &QAction::triggered, this, &Form1::Deschide_Click);
    connect(ui->Inchide, &QAction::triggered, this, &Form1::Inchide_Click);
    connect(ui->InchidePort, &QAction::triggered, this, &Form1::InchidePort_Click);
    connect(ui->closeIn, &QAction::triggered, this, &Form1::closeIn_Click);
    auto *kinds = new QActionGroup(this);
    for (auto [action, kind] : {std::pair{ui->PlacaFF, tervalo::board::Kind::Ff},
                                std::pair{ui->PlacaA0, tervalo::board::Kind::A0},
                                std::pair{ui->PlacaModbus, tervalo::board::Kind::Modbus},
                                std::pair{ui->PlacaRegistre, tervalo::board::Kind::Registers}}) {
        kinds->addAction(action);
        connect(action, &QAction::triggered, this, [this, kind] { Placa_Click(kind); });
    }
    connect(ui->PlacaAdresa, &QAction::triggered, this, &Form1::PlacaAdresa_Click);
    connect(ui->PlacaRelee, &QAction::triggered, this, &Form1::PlacaRelee_Click);
    connect(ui->PlacaRaspuns, &QAction::triggered, this, &Form1::PlacaRaspuns_Click);
    // A read at opening that finds the board smaller: the window and the last switch-off follow.
    m_session.setSizeFound([this](const tervalo::board::Board &driven) {
        m_exitSwitchOff.setBoard(driven);
        showBoardSize(driven);
    });
    m_storeRetry.setInterval(kStoreRetryMs);
    connect(&m_storeRetry, &QTimer::timeout, this, [this] {
        guarded([this] {
            showStoreFault(m_storeLater.retry());
            if (!m_storeLater.hasPending())
                m_storeRetry.stop();
        });
    });
    // Focus arrives at the combo box itself; its line edit is only its focus proxy.
    Text1->installEventFilter(this);
    Text2->installEventFilter(this);
    // Without a window manager a click can move the focus into a field before the window is
    // active again: its focus event then comes with the activation and is no field change to
    // the filter above, so the move is taken from the activation instead.
    connect(new ActivationFocus(this), &ActivationFocus::movedWhileInactive, this,
            [this](QWidget *from, QWidget *to) {
                auto within = [](QWidget *widget, QWidget *field) {
                    return widget && (widget == field || field->isAncestorOf(widget));
                };
                if (within(from, Text2))
                    Text2_LostFocus();
                else if (within(from, Text1))
                    Text1_LostFocus();
                if (within(to, Text2))
                    Text2_GotFocus();
            });
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed() && !m_fullIconGiven) {
        m_fullIconGiven = true;
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { setWindowIcon(tervalo::programIcon()); });
    }
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        const auto *focus = static_cast<QFocusEvent *>(event);
        if (isFieldFocusChange(focus)) {
            const bool in = event->type() == QEvent::FocusIn;
            if (watched == Text2)
                in ? Text2_GotFocus() : Text2_LostFocus();
            else if (watched == Text1 && !in)
                Text1_LostFocus();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

QString Form1::deviceOfPortField() const
{
    const auto port = tervalo::roundHalfEven<std::int16_t>(
        tervalo::leadingNumber(Text1->currentText().toStdString()));
    if (!port || *port < 1 || *port > tervalo::kHighestPort)
        return {};
    const auto device = m_platform.portMap.deviceFor(*port);
    return device ? QString::fromStdString(device->string()) : QString();
}

tervalo::Fault Form1::writeRequestedLine(bool on, const RelayControl::LineBytes &bytes)
{
    // The window's own action waits in a message box with its opening half done: a peer's line
    // does not open the port underneath it.
    // The ending's own lines are that action's (the keeper ends when the port closes).
    if (m_handlerDepth > 0 && !MSComm1.PortOpen() && !(m_keeper && m_keeper->hasEnded()))
        return RuntimeError{tervalo::errc::PortNotOpen,
                            "The port is not open: the window that holds it is waiting for its "
                            "operator"};
    tervalo::Fault fault;
    m_peerFault = &fault;
    tervalo::Fault result;
    if (const tervalo::Fault thrown =
            tervalo::catchInternalError([&] { result = m_relays.sendRequested(on, bytes); }))
        result = thrown;
    m_peerFault = nullptr;
    // The line's own outcome decides: a fault shown on the way (a read-back that differs) does
    // not undo a line that went out whole, which sendRequested says by returning nothing. It is
    // the operator's to know all the same: shown once the peer has its answer (a box must not
    // hold the line up), or written to standard error when nobody is at the window.
    if (!result && fault) {
        QMetaObject::invokeMethod(
            this, [this, shown = *fault] { showFault(shown); }, Qt::QueuedConnection);
    }
    return result;
}

// --- Start-up and shut-down -------------------------------------------------------------------

void Form1::Form_Load()
{
    guarded([this] {
        // Detection runs at every start, also when a port number is stored.
        const std::uint8_t detected = m_platform.findVcpPort ? m_platform.findVcpPort() : 0;
        QString port = m_store.read(store::kPortKey, QString::number(detected));
        // A stored number that names no port (0, empty, not a number) is what a first start
        // before the adapter was plugged in leaves: the adapter found now is proposed again.
        if (detected != 0 && tervalo::roundHalfEven<std::int16_t>(
                                 tervalo::leadingNumber(port.toStdString())) == std::int16_t{0})
            port = QString::number(detected);
        const bool unchanged = Text1->currentText() == port;
        Text1->setEditText(port); // a change of the field: it writes "PortS" back at once
        if (unchanged)
            Text1_Change();
        Text2->setText(m_store.read(store::kSettingsKey, QLatin1String(store::kDefaultSettings)));
        // Stored only once chosen: a store without it is an ff board's, as it always was.
        std::string warning;
        useBoard(tervalo::board::storedBoard(
            m_store.read(store::kBoardKey, QStringLiteral("ff")).toStdString(), &warning));
        if (!warning.empty())
            showFault(RuntimeError{tervalo::errc::InvalidArgument, "The " + warning});
        loadAnswerTime();
        loadRules();
    });
}

void Form1::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    event->accept(); // the close always goes through
}

void Form1::Form_Unload()
{
    if (m_unloading)
        return;
    m_unloading = true;
    guarded([this] {
        m_relays.switchOffAndClose();
        m_sharing->finishForwarding(kClosingForwardMs);
    });
    m_sharing->end();
    guarded([this] { flushStore(); });
    m_unloaded = true;
    m_exitSwitchOff.setDone();
}

bool Form1::unattendedShutDown()
{
    if (m_unloaded || m_unattended)
        return false;
    m_unattended = true;
    m_unloading = true;
    guarded([this] {
        m_relays.switchOffAndClose();
        m_sharing->finishForwarding(kClosingForwardMs);
    });
    m_sharing->end();
    guarded([this] { flushStore(); });
    m_unloaded = true;
    m_exitSwitchOff.setDone();
    return true;
}

// --- Relay pictures and menu -----------------------------------------------------------------

void Form1::Releu_Click(std::int16_t index)
{
    guarded([&] { m_relays.Releu_Click(index); });
}

void Form1::ON_Click()
{
    guarded([this] { m_relays.ON_Click(); });
}

void Form1::OFF_Click()
{
    guarded([this] { m_relays.OFF_Click(); });
}

void Form1::RLOp_Click(std::int16_t index)
{
    Releu_Click(index);
}

void Form1::AllOn_Click()
{
    ON_Click();
}

void Form1::AllOff_Click()
{
    OFF_Click();
}

void Form1::Deschide_Click()
{
    show();
}

void Form1::Inchide_Click()
{
    close();
}

void Form1::closeIn_Click()
{
    close();
}

void Form1::InchidePort_Click()
{
    guarded([this] { m_relays.switchOffAndClose(); });
}

// --- Port and settings fields ----------------------------------------------------------------

void Form1::Text1_Change()
{
    Text1_LostFocus();
}

void Form1::Text1_Click()
{
    Text1_LostFocus();
}

void Form1::Text1_LostFocus()
{
    guarded([this] {
        const double port = tervalo::leadingNumber(Text1->currentText().toStdString());
        store(store::kPortKey, QString::fromStdString(tervalo::generalNumberForm(port)));
        // While the port is open its own rules stay in force; the new port's come with it.
        if (m_rulesRead)
            loadRulesIfPortChanged();
    });
}

void Form1::Text2_GotFocus()
{
    guarded([this] {
        // The window holds the port no longer: what it keeps ends first.
        if (MSComm1.PortOpen())
            m_relays.endKeeping();
        m_session.Text2_GotFocus();
    });
}

void Form1::Text2_LostFocus()
{
    guarded([this] { store(store::kSettingsKey, Text2->text()); });
}

void Form1::store(const char *key, const QString &value)
{
    showStoreFault(m_storeLater.save(key, value));
    if (m_storeLater.hasPending() && !m_storeRetry.isActive())
        m_storeRetry.start();
}

void Form1::flushStore()
{
    m_storeRetry.stop();
    showStoreFault(m_storeLater.flush());
}

void Form1::showStoreFault(const tervalo::Fault &fault)
{
    // Relays go on switching with a store that cannot be saved; the operator hears of it once.
    if (fault && !m_storeFaultShown) {
        m_storeFaultShown = true;
        showFault(*fault);
    }
}

// --- What relay control sees of the window ---------------------------------------------------

QString Form1::portNumberText() const
{
    return Text1->currentText();
}

QString Form1::settingsText() const
{
    return Text2->text();
}

void Form1::showFault(const RuntimeError &error)
{
    if (m_peerFault) {
        if (!*m_peerFault)
            *m_peerFault = error;
        return;
    }
    if (m_keptWriting > 0) {
        showFaultLater(error); // the keeper does not wait for a person
        return;
    }
    if (!m_unattended) {
        // A box is never shown in the middle of a line: peers' lines may go out while it waits
        // for a person.
        m_sharing->serveDuringBox(true);
        tervalo::showFaultMessage(this, error);
        m_sharing->serveDuringBox(false);
        return;
    }
    tervalo::printFaultLine(error);
}

void Form1::showFaultLater(const RuntimeError &error)
{
    QMetaObject::invokeMethod(
        this, [this, error] { showFault(error); }, Qt::QueuedConnection);
}

void Form1::keepOffLineForExit()
{
    const auto byteOf = [this](int field) -> std::optional<std::uint8_t> {
        const auto value = tervalo::byteValue(Text4.at(field)->text());
        if (const auto *byte = std::get_if<std::uint8_t>(&value))
            return *byte;
        return std::nullopt;
    };
    m_exitSwitchOff.setOffLine(byteOf(0), byteOf(RelayControl::kFields - 1));
}

void Form1::resetIndicators()
{
    if (m_peerFault)
        return; // a peer's line that failed changes no indicator
    m_relays.setAllIndicators(false);
}

QString Form1::lineText(Line line, int field) const
{
    return (line == Line::On ? Text5 : Text4).at(field)->text();
}

void Form1::setLineText(Line line, int field, const QString &text)
{
    (line == Line::On ? Text5 : Text4).at(field)->setText(text);
}

void Form1::showIndicator(int index, bool on)
{
    // The on and off pictures of the template images, at the size the relay pictures show them.
    Releu.at(index)->setPixmap(tervalo::buttonPicture(on, Releu.at(index)));
    qobject_cast<PictureBox *>(Picture1.at(index))->showSwitchedOn(on);
    RLOp.at(index)->setChecked(on);
}

void Form1::showReadFromBoard(int index, bool on)
{
    Releu.at(index)->setPixmap(tervalo::buttonPicture(on, Releu.at(index)));
    qobject_cast<PictureBox *>(Picture1.at(index))->showReadFromBoard(on);
    RLOp.at(index)->setChecked(on);
}

void Form1::showUnknown(int index)
{
    Releu.at(index)->setPixmap(tervalo::unknownPicture(Releu.at(index)));
    qobject_cast<PictureBox *>(Picture1.at(index))->showUnknown();
    RLOp.at(index)->setChecked(false);
}

void Form1::showPending(int index, bool pending)
{
    qobject_cast<PictureBox *>(Picture1.at(index))->showPending(pending);
    bool any = false;
    for (QFrame *box : Picture1) {
        if (auto *picture = qobject_cast<PictureBox *>(box))
            any = any || picture->isPending();
    }
    // The window goes on taking clicks meanwhile: they follow the line on its way, in order.
    if (any)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}
