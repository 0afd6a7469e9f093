// The window server's list, from whichever windowing service the session
// has, in this order (kServices below): the Wayland compositor's toplevel
// list (wlroots or ext) when the compositor offers one; KWin's window
// management list when it grants it to us; GNOME Shell's through the probe's extension (mutter
// offers no list); else the X server's. The first three already hold the
// XWayland windows, which alone would look like the whole list. Only
// the service that answers keeps its list's connection: an idle one with events
// selected would make its server queue them for nobody. A service that ran
// into its deadline (a stopped compositor) leaves the next one only what is
// left of it, so nothing frozen costs a request more than one budget: the
// list is empty that once. One that declined before it (no list offered,
// or remembered as declining) leaves the next a budget of its own, so that
// on a slow machine (the sanitizers' builds, a fresh probe's first
// connections) a service behind a declining one still has time to answer.
#include <CoreGraphics/CGWindow.h>

#include <iterator>
#include <optional>

#include "gnome_shell_window_list.h"
#include "kde_window_list.h"
#include "wayland_window_list.h"
#include "window_array.h"
#include "window_list_hooks.h"
#include "x11_window_list.h"

namespace {

window_server::WindowArrayCache& answers() {
    static window_server::WindowArrayCache cache;
    return cache;
}

// The services in the order they are asked. Each has one shape: the list
// when it answers for the session's windows, nothing when it declines. A
// service that declined keeps only what it keeps for declining (GNOME's
// bus connection, which watches for the extension's name and reads every
// message as it comes; the others nothing); the ones after the answering
// service let go of what they hold.
struct WindowService {
    std::optional<WindowEntries> (*windows)(SteadyClock::time_point deadline);
    void (*letGo)();
};

constexpr WindowService kServices[] = {
    {waylandWindows, waylandDisconnect},
    {kdeWindows, kdeDisconnect},
    {gnomeShellWindows, gnomeShellDisconnect},
    {x11Windows, x11Disconnect},
};

SteadyClock::time_point nextDeadline(SteadyClock::time_point deadline) {
    const SteadyClock::time_point now = SteadyClock::now();
    return now < deadline ? now + kWindowListBudget : deadline;
}

}  // namespace

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
    SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget;
    for (auto service = std::begin(kServices); service != std::end(kServices); ++service) {
        if (service != std::begin(kServices)) deadline = nextDeadline(deadline);
        const std::optional<WindowEntries> windows = service->windows(deadline);
        if (!windows) continue;
        for (auto later = service + 1; later != std::end(kServices); ++later) later->letGo();
        return answers().copy(*windows, option);
    }
    return nullptr;
}

void windowListForgetAnswer() { answers().clear(); }
