// The window server's list, from whichever windowing service the session
// has: the Wayland compositor's toplevel list when the compositor offers
// one (it already holds the XWayland windows), else GNOME Shell's through
// the probe's extension (mutter offers no list; its XWayland windows alone
// would look like the whole list), else the X server's. Only
// the service that answers keeps its connection: an idle one with events
// selected would make its server queue them for nobody.
#include <CoreGraphics/CGWindow.h>

#include "gnome_shell_window_list.h"
#include "wayland_window_list.h"
#include "window_array.h"
#include "window_list_hooks.h"
#include "x11_window_list.h"

namespace {

WindowArrayCache& answers() {
    static WindowArrayCache cache;
    return cache;
}

}  // namespace

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
    WindowEntries windows;
    if (waylandWindows(&windows)) {
        gnomeShellDisconnect();
        x11Disconnect();
        return answers().copy(windows, option);
    }
    if (gnomeShellWindows(&windows)) {
        waylandDisconnect();
        x11Disconnect();
        return answers().copy(windows, option);
    }
    const std::optional<WindowEntries> fromX11 = x11Windows();
    if (!fromX11) return nullptr;
    return answers().copy(*fromX11, option);
}

void windowListForgetAnswer() { answers().clear(); }
