// The window list of a Wayland compositor, from its list of toplevels
// (toplevel_list.h: which protocols, in which order), under the per-call
// policy of every list kept over a compositor connection
// (compositor_service.h).
//
// The compositor is untrusted: it may die, stop answering or flood at any
// moment. While it answers, one connection is kept, read as events arrive
// by a thread of its own (event_reader.h) that keeps the list by them.
// Each call proves the list current with one round trip: a wl_display.sync
// on our queue, whose answer the reader dispatches after every event sent
// before it; the call waits for it at most its budget. A compositor that
// offers no toplevel list is let go and asked again only when a new socket
// stands at its path (one stat per call, no connect attempt), so a session
// without one costs no more than that stat. libwayland's own log goes
// nowhere (it would write to stderr), and it sends with MSG_NOSIGNAL, so a
// dead compositor cannot raise SIGPIPE.
#include <sys/socket.h>
#include <wayland-client.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compositor_service.h"
#include "deadline.h"
#include "focus_order.h"
#include "toplevel_list.h"
#include "wayland_connection.h"
#include "wayland_window_list.h"

namespace wayland {
namespace {

// One connection's toplevel list.
class ToplevelSession final : public KeptList {
public:
    ~ToplevelSession() override {
        connection_.close([this] { toplevels_.release(); });
    }

    Outcome open(const std::string& path, SteadyClock::time_point deadline) override {
        return connection_.open(
            path, [this](wl_registry* registry) { toplevels_.watch(registry); }, deadline);
    }

    // The list object and its toplevels, then the focus history.
    Outcome read(SteadyClock::time_point deadline) override {
        {
            std::lock_guard guard(connection_.lock());
            if (!toplevels_.bind()) return Outcome::absent;
        }
        ToplevelList* list = &toplevels_;
        const Outcome listed = connection_.roundTrip(deadline, [list] { list->markAnnounced(); });
        if (listed != Outcome::answered) return listed;
        takeFocusHistory(deadline);
        return Outcome::answered;
    }

    Outcome prove(SteadyClock::time_point deadline) override { return connection_.roundTrip(deadline); }

    bool ended() override {
        std::lock_guard guard(connection_.lock());
        return toplevels_.ended();
    }

    WindowEntries entries() override {
        std::lock_guard guard(connection_.lock());
        return toplevels_.entries();
    }

    bool connected() const override { return connection_.connected(); }

private:
    // The order of what was open before we came, from the compositor's own
    // focus history where it tells it; a compositor without one, or one
    // that answers badly or late, leaves the order learned from the list.
    // Asked only after the list is complete, so that the history never
    // costs the answer.
    void takeFocusHistory(SteadyClock::time_point deadline) {
        {
            std::lock_guard guard(connection_.lock());
            if (toplevels_.announcedCount() < 2) return;  // one window or none: nothing to order
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection_.descriptor(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
        const std::optional<std::vector<FocusView>> views = swayFocusOrder({peer.pid, peer.uid}, deadline);
        if (!views) return;
        std::lock_guard guard(connection_.lock());
        toplevels_.takeFocusOrder(*views);
    }

    WaylandConnection connection_;
    ToplevelList toplevels_;
};

}  // namespace
}  // namespace wayland

// A compositor that does not answer a new connection has stopped: the call
// answers an empty list rather than the XWayland windows alone.
WaylandWindowList::WaylandWindowList()
    : CompositorService([] { return std::make_unique<wayland::ToplevelSession>(); }, CompositorPolicy{}) {}

namespace {

WaylandWindowList& processList() {
    static WaylandWindowList list;
    return list;
}

}  // namespace

std::optional<WindowEntries> waylandWindows(SteadyClock::time_point deadline) {
    return processList().windows(deadline);
}

void waylandDisconnect() { processList().disconnect(); }
