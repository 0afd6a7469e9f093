// The window list of a Wayland compositor, from its list of toplevels
// (toplevel_list.h: which protocols, in which order).
//
// The compositor is untrusted: it may die, stop answering or flood at any
// moment. While it answers, one connection is kept, read as events arrive
// by a thread of its own (event_reader.h) that keeps the list by them.
// Each call proves the list current with one round trip: a wl_display.sync
// on our queue, whose answer the reader dispatches after every event sent
// before it; the call waits for it at most its budget. A connection found
// broken (the compositor died or raised a protocol error) is read afresh
// within the call; a round trip unanswered at the deadline drops the
// connection and the call answers an empty list.
//
// Only a compositor that answers for the windows keeps a connection: one
// that refuses us, or offers no toplevel list, is let go and asked again
// only when a new socket stands at its path (one stat per call, no connect
// attempt). So a restarted compositor is seen by the next call, and a
// session without one costs no more than that stat. libwayland's own log
// goes nowhere (it would write to stderr), and it sends with MSG_NOSIGNAL,
// so a dead compositor cannot raise SIGPIPE.
#include <poll.h>
#include <sys/socket.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compositor_socket.h"
#include "deadline.h"
#include "focus_order.h"
#include "toplevel_list.h"
#include "wayland_connection.h"
#include "wayland_window_list.h"

namespace {

enum class Connect { connected, absent, noList, unresponsive };

WindowEntries emptyList() { return std::make_shared<const std::vector<WindowEntry>>(); }

}  // namespace

struct WaylandWindowList::Session {
    WaylandConnection connection;
    std::unique_ptr<ToplevelList> toplevels;
    std::string socketPath;
    SocketIdentity identity;
    // Not tried again until another socket stands at that path.
    DeclinedSocket declined;
    unsigned long attempts = 0, connections = 0;

    ~Session() { disconnect(); }

    bool connected() const { return connection.connected(); }

    void disconnect() {
        connection.close([this] {
            if (toplevels) toplevels->release();
        });
        toplevels.reset();
    }

    RoundTrip roundTrip(SteadyClock::time_point deadline) { return connection.roundTrip(deadline); }

    // A new connection: the registry, then the list object and its
    // toplevels, all before the deadline.
    Connect connect(const std::string& path, const SocketIdentity& found, SteadyClock::time_point deadline) {
        ++attempts;
        toplevels = std::make_unique<ToplevelList>();
        const SocketState state = connection.open(path, [this](wl_registry* registry) { toplevels->watch(registry); });
        if (state == SocketState::absent) return Connect::absent;
        if (connection.connected()) ++connections;
        socketPath = path;
        identity = found;
        if (state == SocketState::unresponsive) return Connect::unresponsive;
        if (connection.roundTrip(deadline) != RoundTrip::answered) return Connect::unresponsive;
        {
            std::lock_guard guard(connection.lock());
            if (!toplevels->bind()) return Connect::noList;
        }
        ToplevelList* list = toplevels.get();
        if (connection.roundTrip(deadline, [list] { list->markAnnounced(); }) != RoundTrip::answered)
            return Connect::unresponsive;
        takeFocusHistory(deadline);
        return Connect::connected;
    }

    // The order of what was open before we came, from the compositor's own
    // focus history where it tells it; a compositor without one, or one
    // that answers badly or late, leaves the order learned from the list.
    // Asked only after the list is complete, so that the history never
    // costs the answer.
    void takeFocusHistory(SteadyClock::time_point deadline) {
        {
            std::lock_guard guard(connection.lock());
            if (toplevels->announcedCount() < 2) return;  // one window or none: nothing to order
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection.descriptor(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
        const std::optional<std::vector<FocusView>> views = swayFocusOrder({peer.pid, peer.uid}, deadline);
        if (!views) return;
        std::lock_guard guard(connection.lock());
        toplevels->takeFocusOrder(*views);
    }

    WindowEntries entries() {
        std::lock_guard guard(connection.lock());
        return toplevels->entries();
    }

    bool listEnded() {
        std::lock_guard guard(connection.lock());
        return toplevels->ended();
    }
};

WaylandWindowList::WaylandWindowList() : session_(std::make_unique<Session>()) {}

WaylandWindowList::~WaylandWindowList() = default;

unsigned long WaylandWindowList::connectionsMade() const { return session_->connections; }

unsigned long WaylandWindowList::connectAttempts() const { return session_->attempts; }

bool WaylandWindowList::connected() const { return session_->connected(); }

void WaylandWindowList::disconnect() { session_->disconnect(); }

bool WaylandWindowList::windows(WindowEntries* list, SteadyClock::time_point deadline) {
    *list = nullptr;
    Session& s = *session_;
    const std::string path = compositorSocketPath();
    const std::optional<SocketIdentity> found = socketIdentity(path);

    if (s.connected()) {
        // The connection answers for the socket it was made to; a new
        // socket at the path (or another path) is another compositor.
        if (path != s.socketPath || (found && !(*found == s.identity))) {
            s.disconnect();
        } else {
            switch (s.roundTrip(deadline)) {
                case RoundTrip::answered:
                    if (!s.listEnded()) {
                        *list = s.entries();
                        return true;
                    }
                    s.disconnect();  // the list object ended: read it afresh now
                    break;
                case RoundTrip::broken:
                    // Read afresh now: a compositor that died is found
                    // refusing the new connection, and the X11 list answers.
                    s.disconnect();
                    break;
                case RoundTrip::late:
                    // It has had the budget: its list is not trusted any
                    // more, and the next call starts over.
                    s.disconnect();
                    *list = emptyList();
                    return true;
            }
        }
    }

    if (!found) return false;  // no socket: nothing to ask
    if (s.declined.declines(path, *found)) return false;
    s.declined.forget();
    const Connect made = s.connect(path, *found, deadline);
    switch (made) {
        case Connect::connected: *list = s.entries(); return true;
        case Connect::unresponsive:
            s.disconnect();
            *list = emptyList();
            return true;
        case Connect::absent:
        case Connect::noList: break;
    }
    s.disconnect();
    s.declined.remember(path, *found);
    return false;
}

namespace {

WaylandWindowList& processList() {
    static WaylandWindowList list;
    return list;
}

}  // namespace

std::optional<WindowEntries> waylandWindows(SteadyClock::time_point deadline) {
    WindowEntries list;
    if (!processList().windows(&list, deadline)) return std::nullopt;
    return list;
}

void waylandDisconnect() { processList().disconnect(); }
