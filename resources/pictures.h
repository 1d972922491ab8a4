// SPDX-License-Identifier: MIT
#pragma once
// Where the window's pictures live once tervalo_resources is linked in.

namespace tervalo::pictures {

inline constexpr char onPath[] = ":/pictures/on.png";
inline constexpr char offPath[] = ":/pictures/off.png";
inline constexpr char iconPath[] = ":/pictures/icon.png";

} // namespace tervalo::pictures
