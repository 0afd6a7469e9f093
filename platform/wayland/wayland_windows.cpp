// The window list of a Wayland compositor, from its list of toplevels.
//
// Two protocols carry that list: ext_foreign_toplevel_list_v1 (title and
// app id) and the wlroots zwlr_foreign_toplevel_manager_v1 (title, app id
// and states). When a compositor offers both, the wlroots one is used:
// only it says which toplevel is activated, and that is all we know of the
// order. Neither publishes stacking, so the list is kept front to back by
// last activation: the activated toplevel first, then the one activated
// before it, and so on; toplevels never seen activated follow, newest
// first.
//
// The compositor is untrusted and may die or stop answering at any moment.
// One connection is kept and the list is kept by the protocol's events;
// each call proves it current with one round trip (a wl_display.sync
// whose reply follows every event sent before it), waiting at most the
// call's budget. A failed or late round trip drops the connection and the
// call answers an empty list; the next call connects again, so a restarted
// compositor is seen without restarting the program. libwayland's own log
// goes nowhere (it would write to stderr), and it sends with MSG_NOSIGNAL,
// so a dead compositor cannot raise SIGPIPE.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"
#include "ext-foreign-toplevel-list-v1-client.h"
#include "unix_socket.h"
#include "utf8_text.h"
#include "wayland_window_list.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace {

// All the waiting one call may do, connecting included (as for X11).
constexpr std::chrono::milliseconds kCallBudget{500};

// Memory stays bounded whatever the compositor sends: titles and app ids
// are cut (at a character boundary; libwayland's 4 KiB message limit
// already keeps them shorter) and toplevels past the limit are let go.
constexpr std::size_t kMaxTextBytes = 16 * 1024;
constexpr std::size_t kMaxToplevels = 4096;

constexpr std::uint32_t kWlrVersion = 3;
constexpr std::uint32_t kExtVersion = 1;

// Text from the compositor, bounded and made valid UTF-8.
std::string boundedText(const char* text) {
    if (!text) return {};
    return toValidUtf8(utf8Prefix(std::string_view(text, strnlen(text, kMaxTextBytes + 1)), kMaxTextBytes));
}

void quietLog(const char*, va_list) {}

// The socket path of the session's compositor; empty when none is named.
std::string compositorSocket() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string display = name && *name ? name : "wayland-0";
    if (display.front() == '/') return display;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    return std::string(runtime) + "/" + display;
}

enum class Connect { connected, absent, unresponsive };

}  // namespace

struct WaylandWindowList::Session {
    struct Toplevel {
        wl_proxy* handle = nullptr;
        std::uint64_t created = 0;    // order of appearance, from 1
        std::uint64_t activated = 0;  // order of last activation; 0: never seen activated
        bool done = false;            // its first batch of details is complete
        std::string title, appId;
        bool isActivated = false, minimized = false;
        // Changes wait for done, which completes a batch.
        std::string pendingTitle, pendingAppId;
        bool pendingActivated = false, pendingMinimized = false;
        Session* session = nullptr;
    };

    std::string socketPath;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    std::uint32_t wlrName = 0, wlrVersion = 0, extName = 0;
    zwlr_foreign_toplevel_manager_v1* wlrManager = nullptr;
    ext_foreign_toplevel_list_v1* extList = nullptr;
    bool stale = false;  // the list object ended or vanished: start over
    std::map<std::uint64_t, Toplevel> toplevels;
    std::uint64_t nextCreated = 1, nextActivation = 1;
    WindowEntries built;   // the last list handed up
    bool changed = false;  // since it was made

    ~Session() { disconnect(); }

    void disconnect() {
        // The display goes away with the connection, so no request is sent:
        // the proxies are only freed.
        for (auto& [key, toplevel] : toplevels) wl_proxy_destroy(toplevel.handle);
        toplevels.clear();
        if (wlrManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(wlrManager));
        if (extList) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(extList));
        if (registry) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(registry));
        if (display) wl_display_disconnect(display);
        wlrManager = nullptr;
        extList = nullptr;
        registry = nullptr;
        display = nullptr;
        wlrName = wlrVersion = extName = 0;
        stale = false;
        built.reset();
    }

    bool serving() const { return wlrManager || extList; }

    // ---- Waiting, bounded ----------------------------------------------

    // Sends what is queued and handles events until `done` is set, the
    // connection fails or the deadline passes.
    bool pump(const bool& done, SteadyClock::time_point deadline) {
        const int fd = wl_display_get_fd(display);
        while (!done) {
            if (wl_display_dispatch_pending(display) < 0) return false;
            if (done) break;
            // Events may stream in without end; the deadline still holds.
            if (SteadyClock::now() >= deadline) return false;
            if (wl_display_prepare_read(display) != 0) continue;
            short events = POLLIN;
            if (wl_display_flush(display) < 0) {
                if (errno != EAGAIN) {
                    wl_display_cancel_read(display);
                    return false;
                }
                events |= POLLOUT;  // the socket is full: wait for room too
            }
            pollfd p{fd, events, 0};
            const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
            if (ready < 0 && errno == EINTR) {
                wl_display_cancel_read(display);
                continue;
            }
            if (ready <= 0) {
                wl_display_cancel_read(display);
                return false;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (wl_display_read_events(display) < 0) return false;
            } else {
                wl_display_cancel_read(display);
            }
        }
        return wl_display_get_error(display) == 0;
    }

    // One round trip: every event the compositor sent before answering it
    // has been handled when it returns true.
    bool roundTrip(SteadyClock::time_point deadline) {
        bool done = false;
        wl_callback* callback = wl_display_sync(display);
        if (!callback) return false;
        static const wl_callback_listener listener = {
            [](void* data, wl_callback* self, std::uint32_t) {
                *static_cast<bool*>(data) = true;
                wl_callback_destroy(self);
            },
        };
        wl_callback_add_listener(callback, &listener, &done);
        const bool answered = pump(done, deadline);
        if (!done) wl_callback_destroy(callback);  // never called now
        return answered && done;
    }

    // ---- The registry ----------------------------------------------------

    static void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* self = static_cast<Session*>(data);
        const std::string_view which(interface ? interface : "");
        if (which == zwlr_foreign_toplevel_manager_v1_interface.name) {
            self->wlrName = name;
            self->wlrVersion = version;
        } else if (which == ext_foreign_toplevel_list_v1_interface.name) {
            self->extName = name;
        }
    }

    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<Session*>(data);
        if (name == self->wlrName) {
            self->wlrName = 0;
            if (self->wlrManager) self->stale = true;
        }
        if (name == self->extName) {
            self->extName = 0;
            if (self->extList) self->stale = true;
        }
    }

    static constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

    // ---- Toplevels -------------------------------------------------------

    // A new handle: kept when there is room, else let go at once.
    Toplevel* adopt(wl_proxy* handle) {
        if (toplevels.size() >= kMaxToplevels) return nullptr;
        const std::uint64_t key = nextCreated++;
        Toplevel& toplevel = toplevels[key];
        toplevel.handle = handle;
        toplevel.created = key;
        toplevel.session = this;
        return &toplevel;
    }

    // The toplevels open when we bind come in the compositor's own order,
    // which in wlroots (and so in sway and the other compositors built on
    // it) is newest first; those announced later come as they open.
    void announcedNewestFirst() {
        std::vector<std::map<std::uint64_t, Toplevel>::node_type> nodes;
        while (!toplevels.empty()) nodes.push_back(toplevels.extract(toplevels.begin()));
        std::uint64_t key = nodes.size();
        for (auto& node : nodes) {  // the elements stay where they are: handles keep pointing at them
            node.key() = key;
            node.mapped().created = key--;
            toplevels.insert(std::move(node));
        }
        changed = true;
    }

    static void commit(Toplevel& toplevel) {
        toplevel.title = toplevel.pendingTitle;
        toplevel.appId = toplevel.pendingAppId;
        toplevel.minimized = toplevel.pendingMinimized;
        if (toplevel.pendingActivated && !toplevel.isActivated) toplevel.activated = toplevel.session->nextActivation++;
        toplevel.isActivated = toplevel.pendingActivated;
        toplevel.done = true;
        toplevel.session->changed = true;
    }

    static void forget(Toplevel& toplevel) {
        toplevel.session->changed = true;
        toplevel.session->toplevels.erase(toplevel.created);
    }

    static constexpr zwlr_foreign_toplevel_handle_v1_listener kWlrHandleListener = {
        [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
            static_cast<Toplevel*>(data)->pendingTitle = boundedText(title);
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
            static_cast<Toplevel*>(data)->pendingAppId = boundedText(appId);
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
            auto* toplevel = static_cast<Toplevel*>(data);
            toplevel->pendingActivated = toplevel->pendingMinimized = false;
            const std::size_t count = states ? states->size / sizeof(std::uint32_t) : 0;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t state;
                std::memcpy(&state, static_cast<const char*>(states->data) + i * sizeof state, sizeof state);
                if (state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) toplevel->pendingActivated = true;
                if (state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) toplevel->pendingMinimized = true;
            }
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1*) { commit(*static_cast<Toplevel*>(data)); },
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
            forget(*static_cast<Toplevel*>(data));
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };

    static constexpr zwlr_foreign_toplevel_manager_v1_listener kWlrManagerListener = {
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
            Toplevel* toplevel = static_cast<Session*>(data)->adopt(reinterpret_cast<wl_proxy*>(handle));
            if (!toplevel) {
                zwlr_foreign_toplevel_handle_v1_destroy(handle);
                return;
            }
            zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWlrHandleListener, toplevel);
        },
        [](void* data, zwlr_foreign_toplevel_manager_v1*) { static_cast<Session*>(data)->stale = true; },
    };

    static constexpr ext_foreign_toplevel_handle_v1_listener kExtHandleListener = {
        [](void* data, ext_foreign_toplevel_handle_v1* handle) {
            ext_foreign_toplevel_handle_v1_destroy(handle);
            forget(*static_cast<Toplevel*>(data));
        },
        [](void* data, ext_foreign_toplevel_handle_v1*) { commit(*static_cast<Toplevel*>(data)); },
        [](void* data, ext_foreign_toplevel_handle_v1*, const char* title) {
            static_cast<Toplevel*>(data)->pendingTitle = boundedText(title);
        },
        [](void* data, ext_foreign_toplevel_handle_v1*, const char* appId) {
            static_cast<Toplevel*>(data)->pendingAppId = boundedText(appId);
        },
        [](void*, ext_foreign_toplevel_handle_v1*, const char*) {},
    };

    static constexpr ext_foreign_toplevel_list_v1_listener kExtListListener = {
        [](void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
            Toplevel* toplevel = static_cast<Session*>(data)->adopt(reinterpret_cast<wl_proxy*>(handle));
            if (!toplevel) {
                ext_foreign_toplevel_handle_v1_destroy(handle);
                return;
            }
            ext_foreign_toplevel_handle_v1_add_listener(handle, &kExtHandleListener, toplevel);
        },
        [](void* data, ext_foreign_toplevel_list_v1*) { static_cast<Session*>(data)->stale = true; },
    };

    // ---- Connecting --------------------------------------------------------

    // A new connection: the registry, then the list object, then its
    // toplevels, all before the deadline.
    Connect connect(SteadyClock::time_point deadline) {
        // Not waiting: a compositor whose listen queue is full has stopped accepting.
        SocketConnection socket = connectUnixSocket(socketPath, false, SteadyClock::now());
        if (socket.state == SocketState::absent) return Connect::absent;
        if (socket.state == SocketState::unresponsive) return Connect::unresponsive;
        display = wl_display_connect_to_fd(socket.fd.release());  // owns it from here, even on failure
        if (!display) return Connect::absent;
        registry = wl_display_get_registry(display);
        if (!registry) return Connect::unresponsive;
        wl_registry_add_listener(registry, &kRegistryListener, this);
        if (!roundTrip(deadline)) return Connect::unresponsive;
        if (wlrName) {
            wlrManager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                registry, wlrName, &zwlr_foreign_toplevel_manager_v1_interface, std::min(wlrVersion, kWlrVersion)));
            if (wlrManager) zwlr_foreign_toplevel_manager_v1_add_listener(wlrManager, &kWlrManagerListener, this);
        } else if (extName) {
            extList = static_cast<ext_foreign_toplevel_list_v1*>(
                wl_registry_bind(registry, extName, &ext_foreign_toplevel_list_v1_interface, kExtVersion));
            if (extList) ext_foreign_toplevel_list_v1_add_listener(extList, &kExtListListener, this);
        } else {
            return Connect::connected;  // a compositor without either list
        }
        if (!serving() || !roundTrip(deadline)) return Connect::unresponsive;
        announcedNewestFirst();
        return Connect::connected;
    }

    // A connection kept to a compositor without either list: read what it
    // sent without waiting, so that a list announced later, or the
    // connection's end, is noticed.
    bool stillThere() {
        if (wl_display_dispatch_pending(display) < 0) return false;
        if (wl_display_prepare_read(display) != 0) return wl_display_dispatch_pending(display) >= 0;
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0) return false;
        } else {
            wl_display_cancel_read(display);
        }
        return wl_display_dispatch_pending(display) >= 0 && wl_display_get_error(display) == 0;
    }

    // ---- The answer --------------------------------------------------------

    // The list as it stands, made again only after a change.
    WindowEntries entries() {
        if (built && !changed) return built;
        std::vector<const Toplevel*> listed;
        listed.reserve(toplevels.size());
        for (const auto& [key, toplevel] : toplevels)
            if (toplevel.done && !toplevel.title.empty()) listed.push_back(&toplevel);
        std::sort(listed.begin(), listed.end(), [](const Toplevel* a, const Toplevel* b) {
            if (a->activated != b->activated) return a->activated > b->activated;  // never (0) last
            return a->created > b->created;
        });
        auto made = std::make_shared<std::vector<WindowEntry>>();
        made->reserve(listed.size());
        for (const Toplevel* toplevel : listed) {
            WindowEntry entry;
            entry.number = static_cast<std::uint32_t>(toplevel->created);
            entry.title = toplevel->title;
            entry.owner = toplevel->appId;
            entry.onScreen = !toplevel->minimized;
            made->push_back(std::move(entry));
        }
        built = std::move(made);
        changed = false;
        return built;
    }

    static WindowEntries emptyList() { return std::make_shared<const std::vector<WindowEntry>>(); }
};

WaylandWindowList::WaylandWindowList() : session_(std::make_unique<Session>()) {
    // libwayland's default log handler writes to stderr.
    wl_log_set_handler_client(quietLog);
}

WaylandWindowList::~WaylandWindowList() = default;

unsigned long WaylandWindowList::connectionsMade() const { return connections_; }

void WaylandWindowList::disconnect() { session_->disconnect(); }

bool WaylandWindowList::windows(WindowEntries* list) {
    *list = nullptr;
    const auto deadline = SteadyClock::now() + kCallBudget;
    Session& s = *session_;
    const std::string path = compositorSocket();
    if (path.empty()) {
        s.disconnect();
        return false;
    }
    if (s.display && (path != s.socketPath || s.stale)) s.disconnect();

    if (s.display && !s.serving()) {
        // Kept only to notice a list appearing; the X11 list answers meanwhile.
        if (s.stillThere() && !s.wlrName && !s.extName) return false;
        s.disconnect();
    }

    if (s.display) {
        if (!s.roundTrip(deadline)) {
            // A broken connection is read afresh now: a compositor drops a
            // client whose events pile up unread between two requests (a
            // title rewritten in a loop). One that died is found refusing
            // the new connection. One that stopped answering has had the
            // budget: its list is not trusted any more, and the next call
            // starts over.
            const bool broken = SteadyClock::now() < deadline;  // it failed before its time was up
            s.disconnect();
            if (!broken) {
                *list = Session::emptyList();
                return true;
            }
        } else if (!s.stale) {
            *list = s.entries();
            return true;
        } else {
            s.disconnect();  // the list object ended under this round trip: read it afresh now
        }
    }

    s.socketPath = path;
    const Connect made = s.connect(deadline);
    if (made != Connect::absent) ++connections_;
    switch (made) {
        case Connect::absent: s.disconnect(); return false;
        case Connect::unresponsive:
            s.disconnect();
            *list = Session::emptyList();
            return true;
        case Connect::connected:
            if (!s.serving()) return false;
            *list = s.entries();
            return true;
    }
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
