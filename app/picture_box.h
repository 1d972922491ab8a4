// SPDX-License-Identifier: MIT
#pragma once
// A picture box that holds one image and its caption: it takes the keyboard focus, shows a
// frame while it has the focus from the keyboard, and Space or Return on it acts as a click on
// its image. A relay's box has a context menu: a right click, the Menu key or Shift+F10, and
// assistive technology's "show menu" action ask for it.

#include <QElapsedTimer>
#include <QFrame>

class ImageBox;

class PictureBox : public QFrame
{
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    // The image a key press clicks: the box's own image child.
    ImageBox *image() const;

    // Makes the box a switch that is on or off, for assistive technology: the state is told as
    // "on" or "off" by the box and by its image.
    void showSwitchedOn(bool on);
    // A switch in the state the board itself reports: told as "on, read from the board", until
    // the next state shown.
    void showReadFromBoard(bool on);
    // A switch whose state nobody knows: told as "unknown", and as partly checked.
    void showUnknown();
    // A line for the switch is on its way to another program: told as ", switching" after the
    // state.
    void showPending(bool pending);
    // The relay's name (empty: none): the box and its image are named "Relay 1, pump" for
    // assistive technology, and their tooltip says it.
    void showName(const QString &name);
    // Whether the box has a context menu (menuRequested).
    void setHasMenu(bool hasMenu) { m_hasMenu = hasMenu; }
    bool hasMenu() const { return m_hasMenu; }
    // Asks for the context menu at `globalPos` (the box's middle when asked by a key).
    void requestMenu(const QPoint &globalPos);
    // A relay the board does not have (`why` says so; empty: the relay is there): the box and
    // its image are disabled, and their tooltip and description say why.
    void showAbsent(const QString &why);
    // The board has stopped answering (`why` says so; empty: it answers): the box and its image
    // say it in their tooltip, and the box's description adds ", the board does not answer".
    void showNotAnswering(const QString &why);
    bool isNotAnswering() const { return !m_notAnswering.isEmpty(); }
    bool isAbsent() const { return !m_absent.isEmpty(); }
    bool isSwitch() const { return m_switch; }
    bool isSwitchedOn() const { return m_on; }
    bool isUnknown() const { return m_unknown; }
    bool isPending() const { return m_pending; }
    bool isReadFromBoard() const { return m_read; }

signals:
    void menuRequested(const QPoint &globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void describe(bool changed);

    bool m_switch = false;
    bool m_on = false;
    bool m_unknown = false;
    bool m_pending = false;
    bool m_read = false;
    bool m_focusFrame = false;
    QString m_absent;
    QString m_notAnswering;
    QString m_name;
    QString m_designName; // the accessible name the design gave ("Relay 1")
    bool m_hasMenu = false;
    bool m_inMenu = false; // the menu asked for is open now
    // Since a key press, and a platform's keyboard context menu event, last asked for the menu:
    // one key may bring both.
    QElapsedTimer m_keyPressMenu;
    QElapsedTimer m_keyEventMenu;
};
