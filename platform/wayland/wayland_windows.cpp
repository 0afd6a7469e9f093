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
#include "event_reader.h"
#include "toplevel_list.h"
#include "unix_socket.h"
#include "wayland_window_list.h"

namespace {

// All the waiting one call may do, connecting included (as for X11).
constexpr std::chrono::milliseconds kCallBudget{500};

void quietLog(const char*, va_list) {}

enum class Connect { connected, absent, noList, unresponsive };
enum class RoundTrip { answered, broken, late };

// A wl_display.sync awaited by a call; `onAnswer` runs where the answer is
// dispatched, under the lock, before any later event.
struct Barrier {
    bool answered = false;
    std::function<void()> onAnswer;
};

void handleBarrierDone(void* data, wl_callback* callback, std::uint32_t) {
    auto& barrier = *static_cast<Barrier*>(data);
    barrier.answered = true;
    if (barrier.onAnswer) barrier.onAnswer();
    wl_callback_destroy(callback);
}

constexpr wl_callback_listener kBarrierListener = {.done = handleBarrierDone};

WindowEntries emptyList() { return std::make_shared<const std::vector<WindowEntry>>(); }

}  // namespace

struct WaylandWindowList::Session {
    std::mutex lock;  // the list and the reader's dispatching
    std::condition_variable dispatched;
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* onQueue = nullptr;  // the display as a wrapper whose new objects go to our queue
    std::unique_ptr<ToplevelList> toplevels;
    std::unique_ptr<EventReader> reader;
    std::string socketPath;
    SocketIdentity identity;
    // The socket last found with nothing to ask (it refused us or offers no
    // list); not tried again until another stands at that path.
    std::optional<std::pair<std::string, SocketIdentity>> declined;
    unsigned long attempts = 0, connections = 0;

    ~Session() { disconnect(); }

    bool connected() const { return display != nullptr; }

    void disconnect() {
        reader.reset();  // the thread ends before anything it reads goes
        if (toplevels) toplevels->release();
        toplevels.reset();
        if (onQueue) wl_proxy_wrapper_destroy(onQueue);
        onQueue = nullptr;
        if (queue) wl_event_queue_destroy(queue);
        queue = nullptr;
        if (display) wl_display_disconnect(display);
        display = nullptr;
    }

    // Sends what is queued, waiting for room in the socket until the deadline.
    bool flushBy(SteadyClock::time_point deadline) {
        while (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) return false;
            pollfd p{wl_display_get_fd(display), POLLOUT, 0};
            const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
            if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
        }
        return true;
    }

    // One round trip: every event the compositor sent before answering it
    // has been applied when it returns answered.
    RoundTrip roundTrip(SteadyClock::time_point deadline, std::function<void()> onAnswer = {}) {
        Barrier barrier{false, std::move(onAnswer)};
        std::unique_lock guard(lock);
        if (reader->failed()) return RoundTrip::broken;
        // Made and given its listener under the lock: the reader cannot
        // dispatch its answer before it has one.
        wl_callback* callback = wl_display_sync(onQueue);
        if (!callback) return RoundTrip::broken;
        wl_callback_add_listener(callback, &kBarrierListener, &barrier);
        guard.unlock();
        const bool sent = flushBy(deadline);
        guard.lock();
        if (sent) dispatched.wait_until(guard, deadline, [&] { return barrier.answered || reader->failed(); });
        if (barrier.answered) return RoundTrip::answered;
        wl_callback_destroy(callback);  // never called now
        return reader->failed() || SteadyClock::now() < deadline ? RoundTrip::broken : RoundTrip::late;
    }

    // A new connection: the registry, then the list object and its
    // toplevels, all before the deadline.
    Connect connect(const std::string& path, const SocketIdentity& found, SteadyClock::time_point deadline) {
        ++attempts;
        // Not waiting: a compositor whose listen queue is full has stopped accepting.
        SocketConnection socket = connectUnixSocket(path, false, SteadyClock::now());
        if (socket.state == SocketState::absent) return Connect::absent;
        if (socket.state == SocketState::unresponsive) return Connect::unresponsive;
        display = wl_display_connect_to_fd(socket.fd.release());  // owns it from here, even on failure
        if (!display) return Connect::unresponsive;
        ++connections;
        socketPath = path;
        identity = found;
        queue = wl_display_create_queue(display);
        onQueue = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        if (!queue || !onQueue) return Connect::unresponsive;
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(onQueue), queue);
        toplevels = std::make_unique<ToplevelList>();
        wl_registry* registry = wl_display_get_registry(onQueue);
        if (!registry) return Connect::unresponsive;
        toplevels->watch(registry);  // before the reader starts: nothing dispatches yet
        reader = std::make_unique<EventReader>(display, queue, lock, dispatched);
        if (!reader->start()) return Connect::unresponsive;
        if (roundTrip(deadline) != RoundTrip::answered) return Connect::unresponsive;
        {
            std::lock_guard guard(lock);
            if (!toplevels->bind()) return Connect::noList;
        }
        ToplevelList* list = toplevels.get();
        if (roundTrip(deadline, [list] { list->takeAnnouncedOrder(); }) != RoundTrip::answered)
            return Connect::unresponsive;
        return Connect::connected;
    }

    WindowEntries entries() {
        std::lock_guard guard(lock);
        return toplevels->entries();
    }

    bool listEnded() {
        std::lock_guard guard(lock);
        return toplevels->ended();
    }
};

WaylandWindowList::WaylandWindowList() : session_(std::make_unique<Session>()) {
    // libwayland's default log handler writes to stderr.
    wl_log_set_handler_client(quietLog);
}

WaylandWindowList::~WaylandWindowList() = default;

unsigned long WaylandWindowList::connectionsMade() const { return session_->connections; }

unsigned long WaylandWindowList::connectAttempts() const { return session_->attempts; }

bool WaylandWindowList::connected() const { return session_->connected(); }

void WaylandWindowList::disconnect() { session_->disconnect(); }

bool WaylandWindowList::windows(WindowEntries* list) {
    *list = nullptr;
    const auto deadline = SteadyClock::now() + kCallBudget;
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
    if (s.declined && s.declined->first == path && s.declined->second == *found) return false;
    s.declined.reset();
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
    s.declined.emplace(path, *found);
    return false;
}

namespace {

WaylandWindowList& processList() {
    static WaylandWindowList list;
    return list;
}

}  // namespace

bool waylandWindows(WindowEntries* list) { return processList().windows(list); }

void waylandDisconnect() { processList().disconnect(); }
