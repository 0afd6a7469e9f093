// The window list of the Wayland compositor named by WAYLAND_DISPLAY (else,
// when DISPLAY is unset too, wayland-0 in XDG_RUNTIME_DIR), from the
// compositor's toplevel list.
#pragma once

#include <memory>
#include <optional>

#include "deadline.h"
#include "window_entry.h"

class CompositorService;

// One connection to the compositor and the toplevel list it keeps current
// through the protocol's events, read on a thread of its own. The process
// keeps one (behind waylandWindows); tests make more to compare against a
// fresh read.
class WaylandWindowList {
public:
    WaylandWindowList();
    ~WaylandWindowList();
    WaylandWindowList(const WaylandWindowList&) = delete;
    WaylandWindowList& operator=(const WaylandWindowList&) = delete;

    // The windows front first when this session's compositor answers for
    // them: it offers ext_foreign_toplevel_list_v1 or
    // zwlr_foreign_toplevel_manager_v1, or it has a socket that stopped
    // answering by the deadline (then the list is empty); an unchanged
    // list is the same object as last time. Nothing when there is no
    // compositor to ask or it offers neither protocol: the X11 list
    // answers instead, and no connection is kept.
    std::optional<WindowEntries> windows(SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget);

    // Lets go of the connection: another service answers.
    void disconnect();

    // For tests and the benchmark: connections made so far, sockets
    // tried so far (made or not), and whether one is held now.
    unsigned long connectionsMade() const;
    unsigned long connectAttempts() const;
    bool connected() const;

private:
    std::unique_ptr<CompositorService> service_;
};

// The process's own list, as above.
std::optional<WindowEntries> waylandWindows(SteadyClock::time_point deadline);
void waylandDisconnect();
