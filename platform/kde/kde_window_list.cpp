// KWin's window list, kept live by a thread of the layer's own.
//
// The connection is read as events arrive, on a thread of its own
// (wayland_connection.h), so KWin never queues events for us (it drops a
// client whose buffer fills); the listeners apply each change under the
// connection's lock. A request sends one
// wl_display.sync, whose answer follows every event sent before it, waits
// until the reader has dispatched it, and builds the answer from the copy:
// one round trip. A window announced just before the request gets its
// details from a request of ours, answered after that sync: then one more
// round trip brings them.
//
// KWin is untrusted: texts are cut at 16 KiB and made valid UTF-8, at most
// 4096 windows are kept, and every wait ends by the call's budget. A
// connection that fails is replaced within the same request; one that stops
// answering gives an empty list and is dropped.
#include "kde_window_list.h"
#include "kde_window_list_hooks.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compositor_socket.h"
#include "deadline.h"
#include "plasma-window-management-client.h"
#include "utf8_text.h"
#include "wayland_connection.h"

namespace {

// window_with_uuid and get_window_by_uuid came with version 13. Up to
// version 16 the stacking comes as one event, at bind and at each change;
// from 17 a change is only announced and the order is read through a
// stacking-order object. Every event up to kNewestVersion has a listener.
constexpr std::uint32_t kOldestVersion = 13;
constexpr std::uint32_t kStackingReadVersion = 17;
constexpr std::uint32_t kNewestVersion = 20;
// A compositor that did not offer the protocol, or did not answer a new
// connection in time, is asked again after this long, or at once when its
// socket is replaced: the desktop entry that grants it may be installed
// while KWin runs, and a frozen compositor would otherwise cost the whole
// budget of every request.
constexpr std::chrono::seconds kAskAgainAfter{5};

constexpr std::uint32_t kStateMinimized = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
constexpr std::uint32_t kStateSkipTaskbar = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_SKIPTASKBAR;

std::string boundedText(const char* text) { return boundedUtf8(text, kMostWindowTextBytes); }

class Session;

// One reading of the stacking order (version 17 and later): the uuids as
// they come, bottom first, until `done`.
struct StackingRead {
    Session* session = nullptr;
    org_kde_plasma_stacking_order* handle = nullptr;
    std::vector<std::string> uuids;
};

struct Window {
    Session* session = nullptr;
    org_kde_plasma_window* handle = nullptr;
    std::string uuid;
    std::uint64_t announced = 0;  // order of appearance
    std::string title, appId;
    std::optional<int> pid;
    std::uint32_t state = 0;
    bool ready = false;  // its initial state is complete
};

class Session {
public:
    // unresponsive: no answer to the first round trip (whether it offers
    // the protocol is unknown); late: it offers it, but the list was not
    // complete by the deadline.
    enum class Outcome { serving, absent, notOffered, unresponsive, late };

    ~Session() { close(); }

    // Connects and reads the whole list, before the deadline.
    Outcome open(const std::string& path, SteadyClock::time_point deadline);
    // One round trip (two when windows appeared just before it): answered
    // when the copy is current.
    RoundTrip prove(SteadyClock::time_point deadline);
    bool usable() {
        std::lock_guard lock(connection_.lock());
        return !managerGone_ && manager_;
    }
    WindowEntries entries();

private:
    void close();
    // Windows whose details, or stacking reads whose answer, are still to come.
    bool anythingPending();
    // Asks for the stacking order (version 17 and later); under the lock.
    void readStacking();

    // Listeners: all run on the reader thread, under the connection's lock.
    static void handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version);
    static void handleGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    static void handleShowDesktopChanged(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleWindow(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleStackingOrder(void*, org_kde_plasma_window_management*, wl_array*) {}
    static void handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids);
    static void handleWindowWithUuid(void* data, org_kde_plasma_window_management*, std::uint32_t, const char* uuid);
    static void handleStackingChanged(void* data, org_kde_plasma_window_management*);
    static void handleStackingWindow(void* data, org_kde_plasma_stacking_order*, const char* uuid);
    static void handleStackingDone(void* data, org_kde_plasma_stacking_order*);
    static void handleTitle(void* data, org_kde_plasma_window*, const char* title);
    static void handleAppId(void* data, org_kde_plasma_window*, const char* appId);
    static void handleState(void* data, org_kde_plasma_window*, std::uint32_t flags);
    static void handleUnmapped(void* data, org_kde_plasma_window*);
    static void handleInitialState(void* data, org_kde_plasma_window*);
    static void handlePid(void* data, org_kde_plasma_window*, std::uint32_t pid);
    static void ignoreNumber(void*, org_kde_plasma_window*, std::int32_t) {}
    static void ignoreText(void*, org_kde_plasma_window*, const char*) {}
    static void ignoreTwoTexts(void*, org_kde_plasma_window*, const char*, const char*) {}
    static void ignoreEvent(void*, org_kde_plasma_window*) {}
    static void ignoreParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
    static void ignoreGeometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                               std::uint32_t) {}

    static constexpr wl_registry_listener kRegistryListener = {
        .global = handleGlobal,
        .global_remove = handleGlobalRemove,
    };
    static constexpr org_kde_plasma_window_management_listener kManagerListener = {
        .show_desktop_changed = handleShowDesktopChanged,
        .window = handleWindow,
        .stacking_order_changed = handleStackingOrder,
        .stacking_order_uuid_changed = handleStackingOrderUuids,
        .window_with_uuid = handleWindowWithUuid,
        .stacking_order_changed_2 = handleStackingChanged,
    };
    static constexpr org_kde_plasma_stacking_order_listener kStackingListener = {
        .window = handleStackingWindow,
        .done = handleStackingDone,
    };
    static constexpr org_kde_plasma_window_listener kWindowListener = {
        .title_changed = handleTitle,
        .app_id_changed = handleAppId,
        .state_changed = handleState,
        .virtual_desktop_changed = ignoreNumber,
        .themed_icon_name_changed = ignoreText,
        .unmapped = handleUnmapped,
        .initial_state = handleInitialState,
        .parent_window = ignoreParent,
        .geometry = ignoreGeometry,
        .icon_changed = ignoreEvent,
        .pid_changed = handlePid,
        .virtual_desktop_entered = ignoreText,
        .virtual_desktop_left = ignoreText,
        .application_menu = ignoreTwoTexts,
        .activity_entered = ignoreText,
        .activity_left = ignoreText,
        .resource_name_changed = ignoreText,
        .client_geometry = ignoreGeometry,
    };

    WaylandConnection connection_;
    wl_registry* registry_ = nullptr;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::uint32_t managerName_ = 0;
    bool managerGone_ = false;
    std::map<std::string, Window> windows_;  // by uuid; handles point at the values
    std::vector<std::string> stacking_;      // uuids, bottom first
    // Stacking reads asked and not yet done, oldest first: each answer
    // replaces the order, so the last one done is the newest.
    std::vector<std::unique_ptr<StackingRead>> stackingReads_;
    std::uint64_t nextAnnounced_ = 1;
    bool changed_ = true;
    WindowEntries built_;
};

// ---- Connection ------------------------------------------------------------------

Session::Outcome Session::open(const std::string& path, SteadyClock::time_point deadline) {
    const SocketState state = connection_.open(path, [this](wl_registry* registry) {
        registry_ = registry;
        wl_registry_add_listener(registry, &kRegistryListener, this);
    });
    if (state == SocketState::absent) return Outcome::absent;
    if (state == SocketState::unresponsive) return Outcome::unresponsive;
    // The globals (the manager is bound as it is announced), then the
    // windows and the stacking, then each window's details.
    if (connection_.roundTrip(deadline) != RoundTrip::answered) return Outcome::unresponsive;
    {
        std::lock_guard lock(connection_.lock());
        if (!manager_) return Outcome::notOffered;
    }
    const auto rest = [&] {
        const RoundTrip trip = connection_.roundTrip(deadline);
        return trip == RoundTrip::answered ? Outcome::serving
               : trip == RoundTrip::late   ? Outcome::late
                                           : Outcome::unresponsive;
    };
    Outcome outcome = rest();
    while (outcome == Outcome::serving && anythingPending()) outcome = rest();
    return outcome;
}

void Session::close() {
    // Nothing dispatches once the reader has stopped; the display goes
    // away with the connection, so no request is sent: proxies are freed.
    connection_.close([this] {
        for (auto& [uuid, window] : windows_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window.handle));
        windows_.clear();
        for (auto& read : stackingReads_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(read->handle));
        stackingReads_.clear();
        if (manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
        if (registry_) wl_registry_destroy(registry_);
        manager_ = nullptr;
        registry_ = nullptr;
    });
}

bool Session::anythingPending() {
    std::lock_guard lock(connection_.lock());
    return !stackingReads_.empty() ||
           std::any_of(windows_.begin(), windows_.end(), [](const auto& entry) { return !entry.second.ready; });
}

void Session::readStacking() {
    // A compositor that announces changes faster than it answers cannot
    // make the reads pile up: past the bound the oldest is let go (its
    // answer would be replaced by a newer one anyway).
    constexpr std::size_t kMaxReadsInFlight = 64;
    if (stackingReads_.size() >= kMaxReadsInFlight) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(stackingReads_.front()->handle));
        stackingReads_.erase(stackingReads_.begin());
    }
    auto read = std::make_unique<StackingRead>();
    read->session = this;
    read->handle = org_kde_plasma_window_management_get_stacking_order(manager_);
    if (!read->handle) return;
    org_kde_plasma_stacking_order_add_listener(read->handle, &kStackingListener, read.get());
    stackingReads_.push_back(std::move(read));
}

RoundTrip Session::prove(SteadyClock::time_point deadline) {
    const RoundTrip first = connection_.roundTrip(deadline);
    // Details of windows announced during that trip, and a stacking read
    // for a change announced during it, were asked for after it.
    if (first != RoundTrip::answered || !anythingPending()) return first;
    return connection_.roundTrip(deadline);
}

// ---- Listeners -------------------------------------------------------------------

void Session::handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    auto* self = static_cast<Session*>(data);
    if (self->manager_ || !interface || std::strcmp(interface, org_kde_plasma_window_management_interface.name) != 0)
        return;
    if (version < kOldestVersion) return;  // too old to name windows by uuid: not used
    self->manager_ = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
        registry, name, &org_kde_plasma_window_management_interface, std::min(version, kNewestVersion)));
    if (!self->manager_) return;
    self->managerName_ = name;
    org_kde_plasma_window_management_add_listener(self->manager_, &kManagerListener, self);
    // From version 17 the order is not sent at bind: it is read.
    if (version >= kStackingReadVersion) self->readStacking();
}

void Session::handleGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Session*>(data);
    if (self->manager_ && name == self->managerName_) self->managerGone_ = true;
}

void Session::handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids) {
    auto* self = static_cast<Session*>(data);
    self->stacking_.clear();
    // Bounded like the windows themselves: a uuid list can be no longer.
    const std::string_view all(uuids ? uuids : "", uuids ? strnlen(uuids, kMostWindows * 64) : 0);
    std::size_t start = 0;
    while (start <= all.size() && self->stacking_.size() < kMostWindows) {
        const std::size_t end = std::min(all.find(';', start), all.size());
        if (end > start) self->stacking_.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    self->changed_ = true;
}

void Session::handleStackingChanged(void* data, org_kde_plasma_window_management*) {
    static_cast<Session*>(data)->readStacking();
}

void Session::handleStackingWindow(void* data, org_kde_plasma_stacking_order*, const char* uuid) {
    auto& read = *static_cast<StackingRead*>(data);
    if (!uuid || read.uuids.size() >= kMostWindows) return;
    read.uuids.emplace_back(uuid, strnlen(uuid, 256));
}

void Session::handleStackingDone(void* data, org_kde_plasma_stacking_order* handle) {
    auto& read = *static_cast<StackingRead*>(data);
    Session* self = read.session;
    self->stacking_ = std::move(read.uuids);
    self->changed_ = true;
    // The compositor has destroyed its side; ours goes with the read.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(handle));
    auto& reads = self->stackingReads_;
    const auto found = std::find_if(reads.begin(), reads.end(), [&](const auto& r) { return r.get() == &read; });
    if (found != reads.end()) reads.erase(found);  // `read` is gone from here
}

void Session::handleWindowWithUuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                                   const char* uuid) {
    auto* self = static_cast<Session*>(data);
    if (!uuid || self->windows_.size() >= kMostWindows) return;
    const std::string key(uuid, strnlen(uuid, 256));
    if (self->windows_.count(key)) return;
    org_kde_plasma_window* handle = org_kde_plasma_window_management_get_window_by_uuid(manager, key.c_str());
    if (!handle) return;
    Window& window = self->windows_[key];
    window.session = self;
    window.handle = handle;
    window.uuid = key;
    window.announced = self->nextAnnounced_++;
    org_kde_plasma_window_add_listener(handle, &kWindowListener, &window);
}

void Session::handleTitle(void* data, org_kde_plasma_window*, const char* title) {
    auto& window = *static_cast<Window*>(data);
    window.title = boundedText(title);
    window.session->changed_ = true;
}

void Session::handleAppId(void* data, org_kde_plasma_window*, const char* appId) {
    auto& window = *static_cast<Window*>(data);
    window.appId = boundedText(appId);
    window.session->changed_ = true;
}

void Session::handleState(void* data, org_kde_plasma_window*, std::uint32_t flags) {
    auto& window = *static_cast<Window*>(data);
    window.state = flags;
    window.session->changed_ = true;
}

void Session::handlePid(void* data, org_kde_plasma_window*, std::uint32_t pid) {
    auto& window = *static_cast<Window*>(data);
    if (pid > 0 && pid <= static_cast<std::uint32_t>(INT32_MAX))
        window.pid = static_cast<int>(pid);
    else
        window.pid.reset();
    window.session->changed_ = true;
}

void Session::handleInitialState(void* data, org_kde_plasma_window*) {
    auto& window = *static_cast<Window*>(data);
    window.ready = true;
    window.session->changed_ = true;
}

void Session::handleUnmapped(void* data, org_kde_plasma_window* handle) {
    auto& window = *static_cast<Window*>(data);
    Session* self = window.session;
    org_kde_plasma_window_destroy(handle);
    self->windows_.erase(window.uuid);  // `window` is gone from here
    self->changed_ = true;
}

// ---- The answer --------------------------------------------------------------------

WindowEntries Session::entries() {
    std::lock_guard lock(connection_.lock());
    if (built_ && !changed_) return built_;
    // Front first: the stacking list from its top, then windows it does not
    // name (yet), newest first.
    std::vector<const Window*> ordered;
    std::set<const Window*> placed;
    for (auto it = stacking_.rbegin(); it != stacking_.rend(); ++it) {
        const auto found = windows_.find(*it);
        if (found != windows_.end() && placed.insert(&found->second).second) ordered.push_back(&found->second);
    }
    std::vector<const Window*> unplaced;
    for (const auto& [uuid, window] : windows_)
        if (!placed.count(&window)) unplaced.push_back(&window);
    std::sort(unplaced.begin(), unplaced.end(),
              [](const Window* a, const Window* b) { return a->announced > b->announced; });
    ordered.insert(ordered.end(), unplaced.begin(), unplaced.end());

    auto made = std::make_shared<std::vector<WindowEntry>>();
    for (const Window* window : ordered) {
        // Panels, the desktop and other shell surfaces keep out of the task bar.
        if (!window->ready || window->title.empty() || (window->state & kStateSkipTaskbar)) continue;
        WindowEntry entry;
        entry.number = static_cast<std::uint32_t>(window->announced);
        entry.title = window->title;
        entry.owner = window->appId;
        entry.pid = window->pid;
        entry.onScreen = !(window->state & kStateMinimized);
        made->push_back(std::move(entry));
    }
    built_ = std::move(made);
    changed_ = false;
    return built_;
}

// ---- The process's list ----------------------------------------------------------------

// A socket made anew (a restarted compositor) differs in its change time
// even where the file system hands out the same inode again.
class KdeWindowList {
public:
    bool windows(WindowEntries* list, SteadyClock::time_point deadline) {
        *list = nullptr;
        const std::string path = compositorSocketPath();
        const std::optional<SocketIdentity> socket = socketIdentity(path);
        if (!socket) {
            disconnect();
            return false;
        }
        if (session_ && (path != path_ || !(*socket == *socket_))) disconnect();
        if (session_ && !session_->usable()) disconnect();  // read afresh now
        if (session_) {
            switch (session_->prove(deadline)) {
                case RoundTrip::answered: *list = session_->entries(); return true;
                case RoundTrip::broken: disconnect(); break;  // read afresh now
                case RoundTrip::late:
                    // Stopped answering: its list is not trusted any more.
                    disconnect();
                    *list = std::make_shared<const std::vector<WindowEntry>>();
                    return true;
            }
        }
        // A compositor that refused or did not answer is not asked on every request.
        if (refused_.declines(path, *socket)) return false;
        session_ = std::make_unique<Session>();
        path_ = path;
        socket_ = socket;
        ++connections_;
        switch (session_->open(path, deadline)) {
            case Session::Outcome::serving: *list = session_->entries(); return true;
            case Session::Outcome::notOffered:
            case Session::Outcome::unresponsive:
                disconnect();
                refused_.remember(path, *socket);
                return false;
            case Session::Outcome::late:
                // It serves us but stopped answering: as for a kept connection.
                disconnect();
                *list = std::make_shared<const std::vector<WindowEntry>>();
                return true;
            case Session::Outcome::absent: disconnect(); return false;
        }
        return false;
    }

    void disconnect() {
        session_.reset();
        socket_.reset();
    }

    unsigned long connections() const { return connections_; }

private:
    std::unique_ptr<Session> session_;
    std::string path_;
    std::optional<SocketIdentity> socket_;
    DeclinedSocket refused_{kAskAgainAfter};
    unsigned long connections_ = 0;
};

KdeWindowList& processList() {
    static KdeWindowList list;
    return list;
}

}  // namespace

std::optional<WindowEntries> kdeWindows(SteadyClock::time_point deadline) {
    WindowEntries list;
    if (!processList().windows(&list, deadline)) return std::nullopt;
    return list;
}

void kdeDisconnect() { processList().disconnect(); }

unsigned long kdeConnectionsMade() { return processList().connections(); }
