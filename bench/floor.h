// SPDX-License-Identifier: MIT
#pragma once
// The floors the benchmarks measure Tervalo against (bench/floor.cpp).

#include <QPushButton>

// The floor for click to wire: the least a Qt window can do on a click, one button whose
// clicked() signal writes a relay line's three bytes, one write() each, to a file descriptor.
// What Tervalo adds above it is its own; what it shares is Qt's delivery of the click.
class ClickFloorWindow : public QPushButton
{
public:
    explicit ClickFloorWindow(int fd);
    bool lastWriteWhole() const { return m_whole; }

private:
    int m_fd;
    bool m_whole = true;
};
