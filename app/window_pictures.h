// SPDX-License-Identifier: MIT
#pragma once
// The window's pictures, read so that no image-format plugin is ever loaded: only PNG is read,
// with Qt's built-in reader and without asking the plugins about the file first.

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStringList>

class QWidget;

namespace tervalo {

// Reads a PNG file or resource; `size`, when given, is the size the picture is scaled to.
QImage readPng(const QString &path);

// An icon from PNG files of different sizes; each file is read only when its size is asked for.
QIcon pngIcon(const QStringList &paths);

// The program icon at every size it is rendered at, up to `largest` pixels.
QIcon programIcon(int largest = 256);

// The on or off picture as `shownIn` shows it: scaled to the widget's size at its device pixel
// ratio, the same pixels the widget would draw from the full picture. Every widget of one size
// shares one copy.
QPixmap buttonPicture(bool on, const QWidget *shownIn);
// The picture of a relay whose state is not known: the off picture as the style greys out a
// disabled one, so that it reads as "neither" in every theme.
QPixmap unknownPicture(const QWidget *shownIn);

} // namespace tervalo
