// SPDX-License-Identifier: MIT
#include "window_look.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <limits>

namespace tervalo {

namespace {

// Sets explicit palettes on three lists of widgets, once at construction and again when the window
// is told that the application palette has changed. One object, a child of the window, filters the
// window's events for this. A separate pass adjusts line edits and combo boxes once, so it reaches
// only those that exist when it is called.
constexpr QPalette::ColorGroup kGroups[] = {QPalette::Active, QPalette::Inactive,
                                            QPalette::Disabled};

// A palette with every role set, so that nothing comes from the widget's parent.
QPalette everyRole(const QPalette &from)
{
    QPalette pinned = from;
    // Setting a brush to the value it already has still marks the role as explicit; unmarked roles
    // would be taken from the parent.
    for (const QPalette::ColorGroup group : kGroups)
        for (int role = 0; role < QPalette::NColorRoles; ++role)
            if (role != QPalette::NoRole)
                pinned.setBrush(group, QPalette::ColorRole(role),
                                from.brush(group, QPalette::ColorRole(role)));
    return pinned;
}

class DesignColours : public QObject
{
public:
    DesignColours(QWidget *window, const QList<QWidget *> &panels, const QList<QWidget *> &fields,
                  const QList<QWidget *> &themed)
        : QObject(window)
    {
        for (QWidget *panel : panels)
            m_panels.append(panel);
        for (QWidget *field : fields)
            m_fields.append(field);
        for (QWidget *widget : themed)
            m_themed.append(widget);
        apply();
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The setPalette calls in apply() raise PaletteChange, not this event, so they do not
        // start it again.
        if (event->type() == QEvent::ApplicationPaletteChange && watched == parent())
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        for (QWidget *panel : m_panels) {
            if (!panel)
                continue;
            // Starting from the panel's current palette keeps its background; only the text colour
            // changes.
            QPalette palette = panel->palette();
            palette.setColor(QPalette::Active, QPalette::WindowText, Qt::black);
            palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::black);
            palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
            panel->setPalette(palette);
        }
        for (QWidget *widget : m_themed)
            if (widget)
                widget->setPalette(everyRole(QApplication::palette(widget)));
        // Fields come last: each copies the Window brush of its parent, whose palette the loops
        // above may just have set.
        for (QWidget *field : m_fields) {
            if (!field || !field->parentWidget())
                continue;
            QPalette palette = everyRole(QApplication::palette(field));
            const QPalette panel = field->parentWidget()->palette();
            for (const QPalette::ColorGroup group : kGroups)
                palette.setBrush(group, QPalette::Window, panel.brush(group, QPalette::Window));
            field->setPalette(palette);
        }
    }

    // A guarded pointer turns null when its widget is destroyed, and apply() then skips it.
    QList<QPointer<QWidget>> m_panels;
    QList<QPointer<QWidget>> m_fields;
    QList<QPointer<QWidget>> m_themed;
};

} // namespace

void keepDesignColours(QWidget *window, const QList<QWidget *> &panels,
                       const QList<QWidget *> &fields, const QList<QWidget *> &themed)
{
    // The window owns this object and deletes it.
    new DesignColours(window, panels, fields, themed);
}

void prepareTextFields(QWidget *root)
{
    // The search is recursive, so it also finds the edit inside an editable combo box. The default
    // limit is 32767 characters.
    for (QLineEdit *field : root->findChildren<QLineEdit *>())
        field->setMaxLength(std::numeric_limits<int>::max());
    // lineEdit() is null for a box that is not editable. The box's own name must be set before
    // this runs.
    for (QComboBox *box : root->findChildren<QComboBox *>())
        if (box->lineEdit() && box->lineEdit()->accessibleName().isEmpty())
            box->lineEdit()->setAccessibleName(box->accessibleName());
}

} // namespace tervalo
