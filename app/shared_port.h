// SPDX-License-Identifier: MIT
#pragma once
// The window's share of its port, as the window sees it. What does the sharing needs the network
// library; on Linux it is built into a module of its own that the window loads only once it
// holds a device or finds another program holding one (see sharing_front.h), so that a window
// that never shares never loads that library.

#include "relay_control.h"

#include <functional>
#include <optional>

#include <QString>

class SharedPort : public tervalo::RelayControl::Route
{
public:
    struct Hooks
    {
        // The device the port field names now (empty: none).
        std::function<QString()> deviceOfPortField;
        // The device of the open port (empty while closed).
        std::function<QString()> openDevice;
        // Writes a peer's line as a click would, with no message box (see Form1).
        std::function<tervalo::Fault(bool on, const tervalo::RelayControl::LineBytes &)> writeLine;
        // Writes one of the window's own lines here after all (no holder took it), as a click
        // writes it, its failures shown as a click's are; `forMs`: a timed line, kept here.
        // Empty fault: it went out whole. `asAsked` false: the keeper wrote it otherwise (an
        // "all on" beside interlock groups, relay by relay), and each of those lines was told.
        std::function<tervalo::Fault(bool on, const tervalo::RelayControl::LineBytes &,
                                     std::optional<int> forMs, bool *asAsked)>
            writeHere;
        // Shows the failure of a line a holder answered, as the click's own.
        std::function<void(const tervalo::RuntimeError &)> showFault;
        // Where the window's lines go while another program holds the device (empty: nowhere),
        // for the last switch-off at an end that bypasses the window's close.
        std::function<void(const QString &address)> holderAddress;
        // The connection to that holder the window keeps (its watch, which also carries its
        // lines), and the answers the holder still owes on it; -1 before it is let go. The last
        // switch-off sends its lines there first, needing no new connection.
        std::function<void(qintptr descriptor, int answersOwed)> holderConnection;
        // The keeper of the window's lines (keeper/keeper.h): while the window holds its
        // device, every peer's line goes through it (empty, or none: peers' lines go to
        // writeLine, and a timed one is refused).
        std::function<tervalo::keeper::Keeper *()> keeper;
    };

    // Serves while the port is open, stops once it is closed; run after every action.
    virtual void sync() = 0;
    // Waits for the lines still on their way (the window is closing), at most `ms` in all.
    virtual void finishForwarding(int ms) = 0;
    // Stops serving and watching for good (the window is closing).
    virtual void end() = 0;
    // Keeps peers' lines out while the window's own action runs ...
    virtual void holdRequests() = 0;
    virtual void releaseRequests() = 0;
    // ... except while it waits in a message box (between its lines, never in one).
    virtual void serveDuringBox(bool open) = 0;

    virtual bool isServing() const = 0;
    virtual bool isWatching() const = 0;
};

// What the sharing module exports: a new share of the port for `relays`, owned by the caller.
using MakeSharedPort = SharedPort *(*)(tervalo::RelayControl &relays,
                                       const SharedPort::Hooks &hooks);
#define TERVALO_MAKE_SHARED_PORT "tervaloMakeSharedPort"
