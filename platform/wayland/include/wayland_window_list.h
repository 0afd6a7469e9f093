// The window list of the Wayland compositor named by WAYLAND_DISPLAY (else,
// when DISPLAY is unset too, wayland-0 in XDG_RUNTIME_DIR), from the
// compositor's toplevel list.
#pragma once

#include <optional>

#include "compositor_service.h"
#include "deadline.h"
#include "window_entry.h"

// One connection to the compositor and the toplevel list it keeps current
// through the protocol's events, read on a thread of its own, under the
// compositor lists' per-call policy (compositor_service.h: windows() gives
// the windows front first, an empty list when the compositor stopped
// answering by the deadline, nothing when there is no compositor or it
// offers neither ext_foreign_toplevel_list_v1 nor
// zwlr_foreign_toplevel_manager_v1, and the X11 list answers). The process
// keeps one (behind waylandWindows); tests make more to compare against a
// fresh read.
class WaylandWindowList : public CompositorService {
public:
    WaylandWindowList();
};

// The process's own list, as above.
std::optional<WindowEntries> waylandWindows(SteadyClock::time_point deadline);
void waylandDisconnect();
