// KWin's window list, kept live by a thread of the layer's own.
//
// The connection is read as events arrive, on the reader thread, with
// libwayland's prepare_read / read_events / dispatch_pending, so KWin never
// queues events for us (it drops a client whose buffer fills); the
// listeners apply each change under the session's lock. A request sends one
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

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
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
#include <thread>
#include <vector>

#include "deadline.h"
#include "file_descriptor.h"
#include "plasma-window-management-client.h"
#include "unix_socket.h"
#include "utf8_text.h"
#include "wayland_socket.h"

namespace {

constexpr std::chrono::milliseconds kCallBudget{500};
constexpr std::size_t kMaxTextBytes = 16 * 1024;
constexpr std::size_t kMaxWindows = 4096;
// window_with_uuid and get_window_by_uuid came with version 13.
constexpr std::uint32_t kOldestVersion = 13;
constexpr std::uint32_t kNewestVersion = 16;
// A compositor that did not offer the protocol is asked again after this
// long, or at once when its socket is replaced: the desktop entry that
// grants it may be installed while KWin runs.
constexpr std::chrono::seconds kAskAgainAfter{5};

constexpr std::uint32_t kStateMinimized = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
constexpr std::uint32_t kStateSkipTaskbar = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_SKIPTASKBAR;

std::string boundedText(const char* text) {
    if (!text) return {};
    return toValidUtf8(utf8Prefix(std::string_view(text, strnlen(text, kMaxTextBytes + 1)), kMaxTextBytes));
}

void quietLog(const char*, va_list) {}

class Session;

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
    enum class Outcome { serving, absent, notOffered, unresponsive };

    ~Session() { close(); }

    // Connects and reads the whole list, before the deadline.
    Outcome open(const std::string& path, SteadyClock::time_point deadline);
    // One round trip (two when windows appeared just before it): true when
    // the copy is current.
    bool prove(SteadyClock::time_point deadline);
    bool usable() {
        std::lock_guard lock(mutex_);
        return !broken_ && !managerGone_ && manager_;
    }
    WindowEntries entries();

private:
    void close();
    bool roundTrip(SteadyClock::time_point deadline);
    bool anyWindowPending();
    void read();

    // Listeners: all run on the reader thread, under mutex_.
    static void handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version);
    static void handleGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    static void handleShowDesktopChanged(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleWindow(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleStackingOrder(void*, org_kde_plasma_window_management*, wl_array*) {}
    static void handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids);
    static void handleWindowWithUuid(void* data, org_kde_plasma_window_management*, std::uint32_t, const char* uuid);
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
    static void handleSyncDone(void* data, wl_callback* callback, std::uint32_t);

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
    };
    static constexpr wl_callback_listener kSyncListener = {.done = handleSyncDone};

    std::mutex mutex_;
    std::condition_variable dispatched_;  // the reader dispatched events, or stopped
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::uint32_t managerName_ = 0;
    bool managerGone_ = false;
    bool broken_ = false;  // the reader met a protocol or connection error
    std::map<std::string, Window> windows_;  // by uuid; handles point at the values
    std::vector<std::string> stacking_;      // uuids, bottom first
    std::uint64_t nextAnnounced_ = 1;
    std::set<wl_callback*> syncs_;  // sent and not yet answered
    std::uint64_t syncsSent_ = 0, syncsAnswered_ = 0;
    bool changed_ = true;
    WindowEntries built_;

    FileDescriptor wake_;  // ends the reader's poll
    bool stop_ = false;
    std::thread reader_;
};

// ---- Connection and reader -------------------------------------------------------

Session::Outcome Session::open(const std::string& path, SteadyClock::time_point deadline) {
    // Not waiting: a compositor whose listen queue is full has stopped accepting.
    SocketConnection socket = connectUnixSocket(path, false, SteadyClock::now());
    if (socket.state == SocketState::absent) return Outcome::absent;
    if (socket.state == SocketState::unresponsive) return Outcome::unresponsive;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return Outcome::absent;
    display_ = wl_display_connect_to_fd(socket.fd.release());  // owns it from here, even on failure
    if (!display_) return Outcome::absent;
    {
        std::lock_guard lock(mutex_);
        registry_ = wl_display_get_registry(display_);
        if (!registry_) return Outcome::absent;
        wl_registry_add_listener(registry_, &kRegistryListener, this);
    }
    try {
        // The reader must never take a signal meant for the program's thread.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        reader_ = std::thread([this] { read(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } catch (...) {
        return Outcome::absent;
    }
    // The globals (the manager is bound as it is announced), then the
    // windows and the stacking, then each window's details.
    if (!roundTrip(deadline)) return Outcome::unresponsive;
    {
        std::lock_guard lock(mutex_);
        if (!manager_) return Outcome::notOffered;
    }
    if (!roundTrip(deadline)) return Outcome::unresponsive;
    while (anyWindowPending())
        if (!roundTrip(deadline)) return Outcome::unresponsive;
    return Outcome::serving;
}

void Session::close() {
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
        reader_.join();
    }
    // The display goes away with the connection: no request is sent, the
    // proxies are only freed.
    for (auto& [uuid, window] : windows_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window.handle));
    windows_.clear();
    for (wl_callback* callback : syncs_) wl_callback_destroy(callback);
    syncs_.clear();
    if (manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    manager_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
}

void Session::read() {
    const int fd = wl_display_get_fd(display_);
    auto fail = [this] {
        std::lock_guard lock(mutex_);
        broken_ = true;
        dispatched_.notify_all();
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) {
                    broken_ = true;
                    dispatched_.notify_all();
                    return;
                }
            }
        }
        // What the listeners and the requests asked for goes out first.
        short wanted = POLLIN;
        if (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return fail();
            }
            wanted |= POLLOUT;  // the socket is full: wait for room too
        }
        pollfd ready[2] = {{fd, wanted, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            wl_display_cancel_read(display_);
            if (errno == EINTR) continue;
            return fail();
        }
        if (ready[1].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        }
        if (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (wl_display_read_events(display_) < 0) return fail();
        } else {
            wl_display_cancel_read(display_);
        }
        std::lock_guard lock(mutex_);
        if (wl_display_dispatch_pending(display_) < 0) broken_ = true;
        dispatched_.notify_all();
        if (broken_) return;
    }
}

bool Session::roundTrip(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (broken_) return false;
    wl_callback* callback = wl_display_sync(display_);
    if (!callback) return false;
    syncs_.insert(callback);
    wl_callback_add_listener(callback, &kSyncListener, this);
    const std::uint64_t mine = ++syncsSent_;
    if (wl_display_flush(display_) < 0 && errno == EAGAIN) {
        // The reader sends the rest once the socket has room.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }
    return dispatched_.wait_until(lock, deadline, [&] { return broken_ || syncsAnswered_ >= mine; }) && !broken_;
}

bool Session::anyWindowPending() {
    std::lock_guard lock(mutex_);
    return std::any_of(windows_.begin(), windows_.end(), [](const auto& entry) { return !entry.second.ready; });
}

bool Session::prove(SteadyClock::time_point deadline) {
    if (!roundTrip(deadline)) return false;
    // Details of windows announced during that trip were asked for after it.
    if (anyWindowPending() && !roundTrip(deadline)) return false;
    return true;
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
}

void Session::handleGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Session*>(data);
    if (self->manager_ && name == self->managerName_) self->managerGone_ = true;
}

void Session::handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids) {
    auto* self = static_cast<Session*>(data);
    self->stacking_.clear();
    // Bounded like the windows themselves: a uuid list can be no longer.
    const std::string_view all(uuids ? uuids : "", uuids ? strnlen(uuids, kMaxWindows * 64) : 0);
    std::size_t start = 0;
    while (start <= all.size() && self->stacking_.size() < kMaxWindows) {
        const std::size_t end = std::min(all.find(';', start), all.size());
        if (end > start) self->stacking_.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    self->changed_ = true;
}

void Session::handleWindowWithUuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                                   const char* uuid) {
    auto* self = static_cast<Session*>(data);
    if (!uuid || self->windows_.size() >= kMaxWindows) return;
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

void Session::handleSyncDone(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<Session*>(data);
    self->syncs_.erase(callback);
    wl_callback_destroy(callback);
    ++self->syncsAnswered_;
}

// ---- The answer --------------------------------------------------------------------

WindowEntries Session::entries() {
    std::lock_guard lock(mutex_);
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
struct SocketIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const SocketIdentity&) const = default;
};

std::optional<SocketIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return SocketIdentity{path, info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

class KdeWindowList {
public:
    KdeWindowList() { wl_log_set_handler_client(quietLog); }

    bool windows(WindowEntries* list) {
        *list = nullptr;
        const auto deadline = SteadyClock::now() + kCallBudget;
        const std::string path = waylandSocketPath();
        const std::optional<SocketIdentity> socket = path.empty() ? std::nullopt : identityOf(path);
        if (!socket) {
            disconnect();
            return false;
        }
        if (session_ && socket != socket_) disconnect();
        if (session_ && !session_->usable()) disconnect();  // read afresh now
        if (session_) {
            if (session_->prove(deadline)) {
                *list = session_->entries();
                return true;
            }
            const bool failedEarly = SteadyClock::now() < deadline;
            disconnect();
            if (!failedEarly) {
                // Stopped answering: its list is not trusted any more.
                *list = std::make_shared<const std::vector<WindowEntry>>();
                return true;
            }
        }
        // A compositor that did not offer the protocol is not asked on every request.
        if (refusedBy_ == socket && SteadyClock::now() < askAgain_) return false;
        session_ = std::make_unique<Session>();
        socket_ = socket;
        ++connections_;
        switch (session_->open(path, deadline)) {
            case Session::Outcome::serving: *list = session_->entries(); return true;
            case Session::Outcome::notOffered:
                disconnect();
                refusedBy_ = socket;
                askAgain_ = SteadyClock::now() + kAskAgainAfter;
                return false;
            case Session::Outcome::absent:
            case Session::Outcome::unresponsive:
                disconnect();
                return false;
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
    std::optional<SocketIdentity> socket_, refusedBy_;
    SteadyClock::time_point askAgain_{};
    unsigned long connections_ = 0;
};

KdeWindowList& processList() {
    static KdeWindowList list;
    return list;
}

}  // namespace

bool kdeWindows(WindowEntries* list) { return processList().windows(list); }

void kdeDisconnect() { processList().disconnect(); }

unsigned long kdeConnectionsMade() { return processList().connections(); }
