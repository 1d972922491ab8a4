// SPDX-License-Identifier: MIT
#include "picture_box.h"

#include "image_box.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>

namespace {

// A box is pressed like a button; a relay's box is a switch that is on or off.
class PictureBoxAccessible : public QAccessibleWidget
{
public:
    explicit PictureBoxAccessible(PictureBox *box) : QAccessibleWidget(box, QAccessible::Button) {}

    // Worked out at each call, so a box that becomes a switch after this object was made is
    // announced as a check box from then on.
    QAccessible::Role role() const override
    {
        return static_cast<const PictureBox *>(widget())->isSwitch() ? QAccessible::CheckBox
                                                                     : QAccessible::Button;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // The on/off flags are added to the base state only for a switch. An unknown relay reads
        // as mixed and never as checked, whatever isSwitchedOn() says.
        const auto *box = static_cast<const PictureBox *>(widget());
        if (box->isSwitch()) {
            state.checkable = true;
            state.checked = box->isSwitchedOn() && !box->isUnknown();
            state.checkStateMixed = box->isUnknown();
            state.busy = box->isPending();
        }
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names{pressAction()};
        if (static_cast<const PictureBox *>(widget())->hasMenu())
            names << showMenuAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &actionName) override
    {
        // A press goes through the image's click(), so it emits the same signal as the mouse. A
        // box without an image, or a menu request without a menu, falls through to the base class.
        auto *box = static_cast<PictureBox *>(widget());
        if (actionName == pressAction() && box->image())
            box->image()->click();
        else if (actionName == showMenuAction() && box->hasMenu())
            box->requestMenu(box->mapToGlobal(box->rect().center()));
        else
            QAccessibleWidget::doAction(actionName);
    }
};

// Qt asks installed factories by class name; a null answer leaves the object to the others. The
// type check comes before the cast to a widget class.
QAccessibleInterface *pictureBoxAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("PictureBox") && object && object->isWidgetType())
        return new PictureBoxAccessible(static_cast<PictureBox *>(object));
    return nullptr;
}

const QLatin1String kOn("on");
const QLatin1String kOff("off");
const QLatin1String kUnknown("unknown");
const QLatin1String kSwitching(", switching");
const QLatin1String kRead(", read from the board");
const QLatin1String kNotAnswering(", the board does not answer");
// A second request for the menu this soon after one by a key is the same key's: a platform may
// send its own context menu event beside the key.
constexpr int kSameKeyMs = 500;

} // namespace

PictureBox::PictureBox(QWidget *parent) : QFrame(parent)
{
    // The initialiser of a local static runs once, so the first box made installs the factory and
    // later ones skip it.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(pictureBoxAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
}

// Looks at direct children only and gives null when there is none, so callers test the result.
ImageBox *PictureBox::image() const
{
    return findChild<ImageBox *>(QString(), Qt::FindDirectChildrenOnly);
}

void PictureBox::showSwitchedOn(bool on)
{
    // Compared before the fields are overwritten. The first call counts as a change even for off,
    // since the box was no switch until then; a repeated off does not. A different m_read alone
    // renews the text without an event.
    const bool changed = !m_switch || m_on != on || m_unknown;
    m_switch = true;
    m_on = on;
    m_unknown = false;
    m_read = false;
    describe(changed);
}

void PictureBox::showReadFromBoard(bool on)
{
    const bool changed = !m_switch || m_on != on || m_unknown;
    m_switch = true;
    m_on = on;
    m_unknown = false;
    m_read = true;
    describe(changed);
}

void PictureBox::showUnknown()
{
    const bool changed = !m_switch || !m_unknown;
    m_switch = true;
    m_on = false;
    m_unknown = true;
    m_read = false;
    describe(changed);
}

void PictureBox::showPending(bool pending)
{
    const bool changed = m_pending != pending;
    // Kept even while the box is no switch yet; the text then takes it in when a state is first
    // shown.
    m_pending = pending;
    if (m_switch)
        describe(changed);
}

void PictureBox::showAbsent(const QString &why)
{
    if (m_absent == why)
        return;
    // An empty reason makes the box usable again. For any other, describe() returns before its
    // event, so the true below counts only when the box comes back.
    m_absent = why;
    setEnabled(why.isEmpty());
    if (ImageBox *picture = image())
        picture->setEnabled(why.isEmpty());
    describe(true);
}

void PictureBox::showNotAnswering(const QString &why)
{
    if (m_notAnswering == why)
        return;
    // Whether the relay is on has not changed, so only the texts are renewed, with no state event.
    m_notAnswering = why;
    if (m_switch)
        describe(false);
}

void PictureBox::showName(const QString &name)
{
    // Taken before the first rename and kept. Read again later it would already hold "Relay 1,
    // pump", and the name fan would give "Relay 1, pump, fan".
    if (m_designName.isNull())
        m_designName = accessibleName();
    if (name == m_name)
        return;
    m_name = name;
    // Today's pattern, the name after the relay: "Relay 1, pump".
    const QString named =
        name.isEmpty() ? m_designName : QStringLiteral("%1, %2").arg(m_designName, name);
    setAccessibleName(named);
    if (ImageBox *picture = image())
        picture->setAccessibleName(named);
    describe(false);
}

void PictureBox::requestMenu(const QPoint &globalPos)
{
    if (!m_hasMenu || m_inMenu || !isEnabled())
        return;
    // The emit returns only after directly connected slots have finished, so a request that
    // arrives while such a slot runs the menu is dropped.
    m_inMenu = true;
    emit menuRequested(globalPos);
    m_inMenu = false;
}

void PictureBox::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_hasMenu) {
        QFrame::contextMenuEvent(event);
        return;
    }
    event->accept();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (m_keyPressMenu.isValid() && !m_keyPressMenu.hasExpired(kSameKeyMs))
            return; // the key press has asked already
        // Keyboard requests are timed on both paths, and whichever comes first silences the other.
        // With a key press at 0 ms, an event at 20 ms is dropped and one at 600 ms asks again.
        m_keyEventMenu.start();
        requestMenu(mapToGlobal(rect().center()));
        return;
    }
    requestMenu(event->globalPos());
}

// Builds the texts from the fields, so callers set those first. Absence outranks everything else
// and ends here, without an event.
void PictureBox::describe(bool changed)
{
    if (!m_absent.isEmpty()) {
        setAccessibleDescription(m_absent);
        setToolTip(m_absent);
        if (ImageBox *picture = image()) {
            picture->setAccessibleDescription(m_absent);
            picture->setToolTip(m_absent);
        }
        return;
    }
    // A named relay's tooltip says its name first.
    const QString name = m_name.isEmpty() ? QString() : accessibleName();
    const auto tip = [&name](const QString &text) {
        // At most one part is filled in the first branch, so joining them adds no stray line
        // break; with both, the name stands on its own line.
        return name.isEmpty() || text.isEmpty() ? name + text : name + QLatin1Char('\n') + text;
    };
    if (ImageBox *picture = image())
        picture->setToolTip(tip(m_notAnswering));
    // Unknown is tested before on. The suffixes add up in a fixed order, as in "on, read from the
    // board, switching".
    const QString state = (m_unknown ? QString(kUnknown)
                           : m_on    ? QString(kOn)
                                     : QString(kOff)) +
                          (m_read ? QString(kRead) : QString()) +
                          (m_pending ? QString(kSwitching) : QString()) +
                          (m_notAnswering.isEmpty() ? QString() : QString(kNotAnswering));
    setAccessibleDescription(state);
    setToolTip(tip(!m_notAnswering.isEmpty() ? m_notAnswering
                   : m_read                  ? QStringLiteral("Read from the board")
                                             : QString()));
    if (ImageBox *picture = image())
        picture->setAccessibleDescription(state);
    if (changed) {
        // The flags in this event name the states that may have changed, not their new values;
        // those are fetched through state(). It goes out last, when the new description is already
        // in place.
        QAccessible::State checked;
        checked.checked = true;
        checked.checkStateMixed = true;
        checked.busy = true;
        QAccessibleStateChangeEvent event(this, checked);
        QAccessible::updateAccessibility(&event);
    }
}

void PictureBox::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A key held down clicks once, not at the keyboard's repeat rate.
        if (!event->isAutoRepeat() && event->modifiers() == Qt::NoModifier) {
            if (ImageBox *picture = image())
                picture->click();
        }
        // Repeats and presses with a modifier are taken too, though they click nothing, so they do
        // not travel on to the parent.
        event->accept();
        return;
    case Qt::Key_Menu:
    case Qt::Key_F10:
        // The context menu's keys: Menu, and Shift+F10 as everywhere else.
        if (m_hasMenu && (event->key() == Qt::Key_Menu ? event->modifiers() == Qt::NoModifier
                                                       : event->modifiers() == Qt::ShiftModifier)) {
            event->accept();
            if (!event->isAutoRepeat() &&
                !(m_keyEventMenu.isValid() && !m_keyEventMenu.hasExpired(kSameKeyMs))) {
                // Started before the request, so that contextMenuEvent() recognises the platform's
                // event for this same key.
                m_keyPressMenu.start();
                requestMenu(mapToGlobal(rect().center()));
            }
            return;
        }
        QFrame::keyPressEvent(event);
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

void PictureBox::focusInEvent(QFocusEvent *event)
{
    // The frame shows when the focus came from the keyboard or from assistive technology; a
    // click with the mouse leaves the picture as it was. Focus that only comes back with the
    // window keeps what it had.
    switch (event->reason()) {
    case Qt::MouseFocusReason:
        m_focusFrame = false;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break;
    default:
        m_focusFrame = true;
    }
    QFrame::focusInEvent(event);
    // The flag may have changed without the base class repainting, so a repaint is asked for here.
    update();
}

void PictureBox::focusOutEvent(QFocusEvent *event)
{
    QFrame::focusOutEvent(event);
    update();
}

void PictureBox::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    if (!hasFocus() || !m_focusFrame)
        return;
    QPainter painter(this);
    // The boxes' backgrounds are fixed dark colours; the frame takes the captions' yellow.
    QPen pen(QColor(255, 255, 0), 2);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    // A pen two wide reaches one pixel to either side of its line. Moved in by one, a box 100 wide
    // gets its lines at 1 and 99, and the strokes fill 0 to 2 and 98 to 100 without being cut off.
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}
