// SPDX-License-Identifier: MIT
#pragma once
// Where the window's pictures live once tervalo_resources is linked in.

#include <QString>

namespace tervalo::pictures {

inline constexpr char onPath[] = ":/pictures/on.png";
inline constexpr char offPath[] = ":/pictures/off.png";
// The program icon at 32 pixels, the size of the Windows icon file.
inline constexpr char iconPath[] = ":/pictures/icon-32.png";

// The program icon is rendered at each of these sizes (pixels, square).
inline constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

inline QString iconPathAt(int size)
{
    return QStringLiteral(":/pictures/icon-%1.png").arg(size);
}

} // namespace tervalo::pictures
