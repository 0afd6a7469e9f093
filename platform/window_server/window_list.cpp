// The window server's list, from whichever windowing service the session
// has, in this order: the Wayland compositor's toplevel list (wlroots or
// ext) when the compositor offers one, KWin's window management list when
// it grants it to us (both already hold the XWayland windows), else the X
// server's. Only
// the service that answers keeps its connection: an idle one with events
// selected would make its server queue them for nobody.
#include <CoreGraphics/CGWindow.h>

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

}  // namespace

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
    WindowEntries windows;
    if (waylandWindows(&windows)) {
        kdeDisconnect();
        x11Disconnect();
        return answers().copy(windows, option);
    }
    if (kdeWindows(&windows)) {
        x11Disconnect();
        return answers().copy(windows, option);
    }
    const std::optional<WindowEntries> fromX11 = x11Windows();
    if (!fromX11) return nullptr;
    return answers().copy(*fromX11, option);
}

void windowListForgetAnswer() { answers().clear(); }
