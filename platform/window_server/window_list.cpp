// The window server's list, from whichever windowing service the session
// has, in this order: the Wayland compositor's toplevel list (wlroots or
// ext) when the compositor offers one; KWin's window management list when
// it grants it to us; GNOME Shell's through the probe's extension (mutter
// offers no list); else the X server's. The first three already hold the
// XWayland windows, which alone would look like the whole list. Only
// the service that answers keeps its connection: an idle one with events
// selected would make its server queue them for nobody. A service that ran
// into its deadline (a stopped compositor) leaves the next one only what is
// left of it, so nothing frozen costs a request more than one budget: the
// list is empty that once. One that declined before it (no list offered,
// or remembered as declining) leaves the next a budget of its own, so that
// on a slow machine (the sanitizers' builds, a fresh probe's first
// connections) a service behind a declining one still has time to answer.
#include <CoreGraphics/CGWindow.h>

#include "gnome_shell_window_list.h"
#include "kde_window_list.h"
#include "wayland_window_list.h"
#include "window_array.h"
#include "window_list_hooks.h"
#include "x11_window_list.h"

namespace {

WindowArrayCache& answers() {
    static WindowArrayCache cache;
    return cache;
}

// Which service answered: the others let go of their connections. The
// session bus stays while the X server answers: it only watches for the
// extension's name, and its reader takes every message as it comes.
enum class Answered { wayland, kde, gnomeShell, x11 };

SteadyClock::time_point nextDeadline(SteadyClock::time_point deadline) {
    const SteadyClock::time_point now = SteadyClock::now();
    return now < deadline ? now + kWindowListBudget : deadline;
}

void dropAllBut(Answered answered) {
    if (answered != Answered::wayland) waylandDisconnect();
    if (answered != Answered::kde) kdeDisconnect();
    if (answered != Answered::gnomeShell && answered != Answered::x11) gnomeShellDisconnect();
    if (answered != Answered::x11) x11Disconnect();
}

}  // namespace

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
    SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget;
    WindowEntries windows;
    Answered answered = Answered::x11;
    if (waylandWindows(&windows, deadline))
        answered = Answered::wayland;
    else if (kdeWindows(&windows, deadline = nextDeadline(deadline)))
        answered = Answered::kde;
    else if (gnomeShellWindows(&windows, deadline = nextDeadline(deadline)))
        answered = Answered::gnomeShell;
    dropAllBut(answered);
    if (answered != Answered::x11) return answers().copy(windows, option);
    // Nothing left of the budget: the X server's copy is not put to a wait
    // it cannot win (a call cut short would cost it a full read).
    deadline = nextDeadline(deadline);
    if (SteadyClock::now() >= deadline) return nullptr;
    const std::optional<WindowEntries> fromX11 = x11Windows(deadline);
    if (!fromX11) return nullptr;
    return answers().copy(*fromX11, option);
}

void windowListForgetAnswer() { answers().clear(); }
