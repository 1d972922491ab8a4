// SPDX-License-Identifier: MIT
#include "activation_focus.h"

#include <QEvent>

// Watches the window's own events: a deactivation records the focus widget, and a later activation
// compares it with the current one, signalling only a difference.
ActivationFocus::ActivationFocus(QWidget *window) : QObject(window), m_window(window)
{
    window->installEventFilter(this);
}

bool ActivationFocus::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::WindowDeactivate) {
            m_atDeactivation = m_window->focusWidget();
            // Until this is set, an activation has nothing to compare with and signals nothing.
            m_wasActive = true;
        } else if (event->type() == QEvent::WindowActivate && m_wasActive) {
            QWidget *now = m_window->focusWidget();
            if (now != m_atDeactivation)
                emit movedWhileInactive(m_atDeactivation, now);
        }
    }
    return QObject::eventFilter(watched, event);
}
