// SPDX-License-Identifier: MIT
#pragma once
// What the window's design fixes, whatever the desktop theme: the panels' colours with their
// text, and the theme's own colours, in full, where the design gives the default ones.

#include <QList>

class QWidget;

namespace tervalo {

// `panels` keep their own background and get the classic black text on it; `themed` take every
// colour from the theme, also when the theme changes while the window is open, instead of
// inheriting the panels' colours; `fields` on the panels take the theme's colours too, but for
// the panel's background, from which the style shades their outlines.
void keepDesignColours(QWidget *window, const QList<QWidget *> &panels,
                       const QList<QWidget *> &fields, const QList<QWidget *> &themed);

// Every text field under `root` takes text of any length, and the text part of an editable combo
// box, which is what assistive technology reads when the box has the focus, carries its name.
void prepareTextFields(QWidget *root);

} // namespace tervalo
