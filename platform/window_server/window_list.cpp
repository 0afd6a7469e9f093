// The window server's list, from whichever windowing service the session
// has, in this order: the Wayland compositor's toplevel list (wlroots or
// ext) when the compositor offers one; KWin's window management list when
// it grants it to us; GNOME Shell's through the probe's extension (mutter
// offers no list); else the X server's. The first three already hold the
// XWayland windows, which alone would look like the whole list. Only
// the service that answers keeps its connection: an idle one with events
// selected would make its server queue them for nobody. The services share
// one deadline, so that no combination of slow ones costs a request more
// than one budget: a service that spent it and then declined leaves the
// later ones none, and the list is empty that once.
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

void dropAllBut(Answered answered) {
    if (answered != Answered::wayland) waylandDisconnect();
    if (answered != Answered::kde) kdeDisconnect();
    if (answered != Answered::gnomeShell && answered != Answered::x11) gnomeShellDisconnect();
    if (answered != Answered::x11) x11Disconnect();
}

}  // namespace

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
    const SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget;
    WindowEntries windows;
    Answered answered = Answered::x11;
    if (waylandWindows(&windows, deadline))
        answered = Answered::wayland;
    else if (kdeWindows(&windows, deadline))
        answered = Answered::kde;
    else if (gnomeShellWindows(&windows, deadline))
        answered = Answered::gnomeShell;
    dropAllBut(answered);
    if (answered != Answered::x11) return answers().copy(windows, option);
    // Nothing left of the budget: the X server's copy is not put to a wait
    // it cannot win (a call cut short would cost it a full read).
    if (SteadyClock::now() >= deadline) return nullptr;
    const std::optional<WindowEntries> fromX11 = x11Windows(deadline);
    if (!fromX11) return nullptr;
    return answers().copy(*fromX11, option);
}

void windowListForgetAnswer() { answers().clear(); }
