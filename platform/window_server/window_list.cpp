// The window server's list, from whichever windowing service the session
// has, in this order: the Wayland compositor's toplevel list (wlroots or
// ext) when the compositor offers one; KWin's window management list when
// it grants it to us; GNOME Shell's through the probe's extension (mutter
// offers no list); else the X server's. The first three already hold the
// XWayland windows, which alone would look like the whole list. Only
// the service that answers keeps its connection: an idle one with events
// selected would make its server queue them for nobody.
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
    WindowEntries windows;
    Answered answered = Answered::x11;
    if (waylandWindows(&windows))
        answered = Answered::wayland;
    else if (kdeWindows(&windows))
        answered = Answered::kde;
    else if (gnomeShellWindows(&windows))
        answered = Answered::gnomeShell;
    dropAllBut(answered);
    if (answered != Answered::x11) return answers().copy(windows, option);
    const std::optional<WindowEntries> fromX11 = x11Windows();
    if (!fromX11) return nullptr;
    return answers().copy(*fromX11, option);
}

void windowListForgetAnswer() { answers().clear(); }
