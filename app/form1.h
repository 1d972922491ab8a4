// SPDX-License-Identifier: MIT
#pragma once
// The one window. It owns every control, the serial port control and the routines, turns the
// operator's events into calls of relay control, and turns failures into messages.

#include "exit_switch_off.h"
#include "keeper.h"
#include "mscomm.h"
#include "port_session.h"
#include "relay_control.h"
#include "settings_store.h"
#include "sharing_front.h"
#include "store_later.h"

#include <QMainWindow>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ImageBox;
class QAction;
class QComboBox;
class QFrame;
class QLineEdit;

namespace Ui {
class Form1;
}

class Form1 : public QMainWindow, private tervalo::RelayControl::Panel
{
    Q_OBJECT
public:
    // What the window takes from the system; tests hand in their own.
    struct Platform
    {
        tervalo::PortMap portMap = tervalo::PortMap::forUser();
        std::function<std::uint8_t()> findVcpPort;
    };

    explicit Form1(Platform platform = defaultPlatform(), QWidget *parent = nullptr);
    ~Form1() override;

    static Platform defaultPlatform();

    // Start-up: the restore of the port field (and of the settings text) before the first show.
    void Form_Load();

    // Event handlers, named after the control and the event.
    void Releu_Click(std::int16_t index);
    void ON_Click();
    void OFF_Click();
    void Text1_Change();
    void Text1_Click();
    void Text1_LostFocus();
    void Text2_GotFocus();
    void Text2_LostFocus();
    void RLOp_Click(std::int16_t index);
    void AllOn_Click();
    void AllOff_Click();
    void Deschide_Click();
    void Inchide_Click();
    void closeIn_Click();
    void InchidePort_Click();
    // The board menu: a kind chosen, or the Modbus address asked for.
    void Placa_Click(tervalo::board::Kind kind);
    void PlacaAdresa_Click();
    void PlacaRelee_Click();
    // The Modbus answer time asked for, used from the next request and stored.
    void PlacaRaspuns_Click();
    // Uses `board` from now on (the port is closed if open, so that it opens for the board) and
    // stores it.
    void chooseBoard(const tervalo::board::Board &board);
    // The context menu of relay `index`'s picture (relay_menu.cpp), at `globalPos`: a pulse now,
    // and the relay's rules.
    void showRelayMenu(int index, const QPoint &globalPos);
    // Its entries: a pulse now (its time asked for when the relay has none), and the relay's
    // name, pulse time, longest on-time, interlock group and the group's dead time, each asked
    // for, checked and stored at once.
    void Puls_Click(int index);
    void Nume_Click(int index);
    void DurataPuls_Click(int index);
    void TimpMaxim_Click(int index);
    void Grup_Click(int index);
    void TimpMort_Click(int index);
    const tervalo::board::Board &board() const { return m_session.board(); }
    void Form_Unload();
    // The shut-down for when nobody may be at the window (a signal, the end of the desktop
    // session): the steps of a close, each failure a line on standard error instead of a message
    // box. It runs also while a close's own shut-down waits in a message box. False when a
    // shut-down has already finished and nothing was done.
    bool unattendedShutDown();

    // The controls by their design names, arrays indexed as designed.
    std::array<ImageBox *, tervalo::RelayControl::kRelays> Releu{};
    std::array<QFrame *, 10> Picture1{};
    std::array<QLineEdit *, tervalo::RelayControl::kFields> Text4{}; // the off line
    std::array<QLineEdit *, tervalo::RelayControl::kFields> Text5{}; // the on line
    std::array<QAction *, tervalo::RelayControl::kRelays> RLOp{};
    QComboBox *Text1 = nullptr;
    QLineEdit *Text2 = nullptr;

    // The marker of relay indicator `index` ("1", "0" or empty).
    QString Tag(int index) const { return m_relays.marker(index); }
    // The relay rules in force for the window's port, and why the stored ones cannot be read.
    const tervalo::keeper::RelayRules &rules() const { return m_rules; }
    const tervalo::Fault &rulesFault() const { return m_rulesFault; }
    // The keeper of every line the window writes (made anew when the port closes).
    tervalo::keeper::Keeper *keeper() const { return m_keeper.get(); }
    bool portOpen() const { return MSComm1.PortOpen(); }
    // The sharing of the port with other Tervalo programs.
    SharingFront &sharing() { return *m_sharing; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using Line = tervalo::RelayControl::Line;

    // What relay control and the opening need of the window.
    QString portNumberText() const override;
    QString settingsText() const override;
    void showFault(const tervalo::RuntimeError &error) override;
    void resetIndicators() override;
    QString lineText(Line line, int field) const override;
    void setLineText(Line line, int field, const QString &text) override;
    void showIndicator(int index, bool on) override;
    void showUnknown(int index) override;
    void showPending(int index, bool pending) override;
    void showReadFromBoard(int index, bool on) override;
    void showFaultLater(const tervalo::RuntimeError &error) override;
    // The port opened: the rules of the port it opened are in force.
    void portOpened() override;
    // A board that has stopped answering: every relay's picture says so.
    void showAnswering(bool answering, const tervalo::RuntimeError &why) override;
    // The stored answer time (the default when none is stored or it cannot be used).
    void loadAnswerTime();
    void useAnswerTime(int ms);
    // Shows `board` in the menu and in the command frame's fields, and gives it to the port.
    void useBoard(const tervalo::board::Board &board);
    // The relays `driven` has are enabled; the pictures and menu items of the others are
    // disabled and say why.
    void showBoardSize(const tervalo::board::Board &driven);

    void collectControls();
    void applyDesignFonts();
    void showDesignPictures();
    void connectAll();
    // Saves without waiting for another program's hold on the store; kept values are tried
    // again shortly and saved at the latest when the window closes.
    void store(const char *key, const QString &value);
    void flushStore();
    // A store that cannot be saved is told once.
    void showStoreFault(const tervalo::Fault &fault);
    // Keeps the off line's bytes where the last switch-off at exit finds them.
    void keepOffLineForExit();
    // The device the port field names now (empty when none).
    QString deviceOfPortField() const;
    // A line another program asked for, written as a click writes it; its failure is answered,
    // not shown.
    tervalo::Fault writeRequestedLine(bool on, const tervalo::RelayControl::LineBytes &bytes);
    // Runs a handler so that nothing thrown inside can leave it.
    template <typename Handler> void guarded(Handler &&handler);

    // --- Keeping time and rules (window_keeper.cpp) ---
    // A keeper for the lines from now on, with the rules, board and states the window has; the
    // one before (ended) goes once it is safe.
    void renewKeeper();
    // After an action: a keeper that has ended (the port closed) is followed by a new one.
    void keepKeeping();
    // Writes a line for the keeper: the click's own as a click does, any other as a peer's.
    tervalo::Fault writeKeptLine(const tervalo::endpoint::SwitchLine &line);
    // A line the keeper wrote of its own: the pictures follow, a failure is shown.
    void keptLineWritten(const tervalo::endpoint::SwitchLine &line, const tervalo::Fault &result,
                         tervalo::keeper::Keeper::Cause cause);
    // The port whose rules are in force: the open port's, else the one the port field names.
    std::optional<std::int16_t> rulesPort() const;
    // Reads the rules of rulesPort() from the store (a value still waiting to be saved counts)
    // and puts them in force; unusable rules are shown once.
    void loadRules();
    void loadRulesIfPortChanged();
    // Puts `rules` in force: the keeper, the pictures' names.
    void useRules(const tervalo::keeper::RelayRules &rules, const tervalo::Fault &fault);
    // The stored rules text of `port`, as the next read would have it.
    QString storedRulesText(std::int16_t port) const;
    // Changes relay `index + 1`'s rules with `change` (the reason when it cannot), stores them
    // at once and puts them in force; a failure is shown.
    void changeRules(int index,
                     const std::function<QString(tervalo::keeper::RelayRules &rules)> &change);
    // Asks for a duration (empty text: none); false when cancelled or not a duration (shown).
    bool askDuration(const QString &title, const QString &label, const std::optional<int> &current,
                     int shortestMs, int longestMs, std::optional<int> &chosen);

    std::unique_ptr<Ui::Form1> ui;
    Platform m_platform;
    // Before the port control: it keeps the port's descriptor there until it is gone.
    tervalo::ExitSwitchOff m_exitSwitchOff;
    tervalo::MSComm MSComm1;
    tervalo::PortSession m_session;
    tervalo::RelayControl m_relays;
    tervalo::SettingsStore m_store;
    tervalo::StoreLater m_storeLater{m_store};
    QTimer m_storeRetry;
    std::unique_ptr<SharingFront> m_sharing;
    // After the relay control and the sharing, so that it goes first.
    std::unique_ptr<tervalo::keeper::Keeper> m_keeper;
    tervalo::keeper::RelayRules m_rules;
    tervalo::Fault m_rulesFault; // why the stored rules cannot be read (no relay goes on)
    QString m_rulesFaultShown;   // told once for each text
    std::optional<std::int16_t> m_rulesPort; // the port they were read for
    bool m_rulesRead = false;
    int m_keptWriting = 0; // a click's line is being written for the keeper: boxes wait
    // While a peer's line is written, failures go back to the peer, not into a message box.
    std::optional<tervalo::RuntimeError> *m_peerFault = nullptr;
    // Handlers running now (one, or more while a message box's event loop runs another).
    int m_handlerDepth = 0;
    bool m_storeFaultShown = false;
    QStringList m_fieldTips; // the command fields' own tooltips, for an ff board
    bool m_unloading = false;
    bool m_fullIconGiven = false;
    bool m_unloaded = false;
    bool m_unattended = false; // failures go to standard error from now on
};

template <typename Handler> void Form1::guarded(Handler &&handler)
{
    // No peer's line comes between while the handler writes its own; while it waits in a
    // message box, peers are served (see showFault). Whether the port is open afterwards
    // decides whether the window serves it.
    m_sharing->holdRequests();
    ++m_handlerDepth;
    if (const tervalo::Fault fault = tervalo::catchInternalError(handler))
        showFault(*fault);
    --m_handlerDepth;
    if (m_handlerDepth == 0)
        keepKeeping();
    m_sharing->releaseRequests();
    m_sharing->sync();
}
