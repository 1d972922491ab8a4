// SPDX-License-Identifier: MIT
#pragma once
// A real pseudo-terminal standing in for a serial device: the program under test opens the
// slave side through the port map, and the test reads at the master side what arrived.

#include <QByteArray>
#include <QString>

class Pty
{
public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool isValid() const { return m_master >= 0; }
    // The slave device's path, e.g. /dev/pts/3.
    QString slavePath() const { return m_slavePath; }
    // The master's descriptor: on Linux its terminal settings are those the slave was given.
    int masterHandle() const { return m_master; }

    // Everything that arrives within the wait, at least `count` bytes if they come in time.
    QByteArray read(int count, int timeoutMs = 2000);
    // What is readable now, without waiting.
    QByteArray readAvailable();

    // Closes the master: the slave side hangs up, as an unplugged USB adapter does.
    void closeMaster();
    // Hangs up every open descriptor of the slave, as an unplugged adapter does, while the device
    // stays where it was: an adapter plugged in again under the same name. Needs root; false
    // when the system refuses.
    bool hangUp();
    // Fills the way from the slave to the master until the device takes no more: a board that
    // has stopped reading. Reading at the master side empties it again.
    bool fillUp();
    // Fills the way to the master so that exactly `room` more bytes fit (a board that stops
    // reading in the middle of a line), and gives the number of filler bytes (0x55) written, or
    // -1 when the room could not be measured. The way must be empty when it is called. It
    // writes single bytes, which the system stores the same way every time, so the room is
    // exact; what the master reads afterwards begins with the filler.
    int fillLeaving(int room);
    // Reads and drops everything on the way until nothing more comes for a moment.
    void drain();

private:
    int m_master = -1;
    int m_slave = -1; // held open so the slave stays valid between the program's openings
    QString m_slavePath;
};
