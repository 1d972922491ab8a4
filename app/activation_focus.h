// SPDX-License-Identifier: MIT
#pragma once
// Notices the focus moving while the window is not the active one. Without a window manager a
// click lands in a field of a window that is not active (after a message box, say): the field
// becomes the focus widget at once, but its focus event only comes with the window's activation,
// where it looks like the focus coming back. Comparing the focus widget at deactivation with the
// one at activation tells the two apart.

#include <QObject>
#include <QPointer>
#include <QWidget>

class ActivationFocus : public QObject
{
    Q_OBJECT
public:
    explicit ActivationFocus(QWidget *window);

signals:
    // At the activation: the focus is now in `to`, and was in `from` when the window was last
    // active (either may be null).
    void movedWhileInactive(QWidget *from, QWidget *to);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    QPointer<QWidget> m_atDeactivation;
    bool m_wasActive = false;
};
