#include "kde_session.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "utf8_text.h"

namespace kde {

namespace {

// window_with_uuid and get_window_by_uuid came with version 13. Up to
// version 16 the stacking comes as one event, at bind and at each change;
// from 17 a change is only announced and the order is read through a
// stacking-order object. Every event up to kNewestVersion has a listener.
constexpr std::uint32_t kOldestVersion = 13;
constexpr std::uint32_t kStackingReadVersion = 17;
constexpr std::uint32_t kNewestVersion = 20;
constexpr std::uint32_t kStateMinimized = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
constexpr std::uint32_t kStateSkipTaskbar = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_SKIPTASKBAR;

std::string boundedText(const char* text) { return boundedUtf8(text, kMostWindowTextBytes); }

}  // namespace

// ---- Connection ------------------------------------------------------------------

Outcome KdeSession::open(const std::string& path, SteadyClock::time_point deadline) {
    return connection_.open(
        path,
        [this](wl_registry* registry) {
            registry_ = registry;
            wl_registry_add_listener(registry, &kRegistryListener, this);
        },
        deadline);
}

Outcome KdeSession::read(SteadyClock::time_point deadline) {
    {
        std::lock_guard lock(connection_.lock());
        if (!manager_) return Outcome::absent;  // not offered to us
    }
    Outcome outcome = connection_.roundTrip(deadline);
    while (outcome == Outcome::answered && anythingPending()) outcome = connection_.roundTrip(deadline);
    return outcome;
}

bool KdeSession::ended() {
    std::lock_guard lock(connection_.lock());
    return managerGone_ || !manager_;
}

void KdeSession::close() {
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

bool KdeSession::anythingPending() {
    std::lock_guard lock(connection_.lock());
    return !stackingReads_.empty() ||
           std::any_of(windows_.begin(), windows_.end(), [](const auto& entry) { return !entry.second.ready; });
}

void KdeSession::readStacking() {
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

Outcome KdeSession::prove(SteadyClock::time_point deadline) {
    const Outcome first = connection_.roundTrip(deadline);
    // Details of windows announced during that trip, and a stacking read
    // for a change announced during it, were asked for after it.
    if (first != Outcome::answered || !anythingPending()) return first;
    return connection_.roundTrip(deadline);
}

// ---- Listeners -------------------------------------------------------------------

void KdeSession::handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                              std::uint32_t version) {
    auto* self = static_cast<KdeSession*>(data);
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

void KdeSession::handleGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<KdeSession*>(data);
    if (self->manager_ && name == self->managerName_) self->managerGone_ = true;
}

void KdeSession::handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids) {
    auto* self = static_cast<KdeSession*>(data);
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

void KdeSession::handleStackingChanged(void* data, org_kde_plasma_window_management*) {
    static_cast<KdeSession*>(data)->readStacking();
}

void KdeSession::handleStackingWindow(void* data, org_kde_plasma_stacking_order*, const char* uuid) {
    auto& read = *static_cast<StackingRead*>(data);
    if (!uuid || read.uuids.size() >= kMostWindows) return;
    read.uuids.emplace_back(uuid, strnlen(uuid, 256));
}

void KdeSession::handleStackingDone(void* data, org_kde_plasma_stacking_order* handle) {
    auto& read = *static_cast<StackingRead*>(data);
    KdeSession* self = read.session;
    self->stacking_ = std::move(read.uuids);
    self->changed_ = true;
    // The compositor has destroyed its side; ours goes with the read.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(handle));
    auto& reads = self->stackingReads_;
    const auto found = std::find_if(reads.begin(), reads.end(), [&](const auto& r) { return r.get() == &read; });
    if (found != reads.end()) reads.erase(found);  // `read` is gone from here
}

void KdeSession::handleWindowWithUuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                                      const char* uuid) {
    auto* self = static_cast<KdeSession*>(data);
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

void KdeSession::handleTitle(void* data, org_kde_plasma_window*, const char* title) {
    auto& window = *static_cast<Window*>(data);
    window.title = boundedText(title);
    window.session->changed_ = true;
}

void KdeSession::handleAppId(void* data, org_kde_plasma_window*, const char* appId) {
    auto& window = *static_cast<Window*>(data);
    window.appId = boundedText(appId);
    window.session->changed_ = true;
}

void KdeSession::handleState(void* data, org_kde_plasma_window*, std::uint32_t flags) {
    auto& window = *static_cast<Window*>(data);
    window.state = flags;
    window.session->changed_ = true;
}

void KdeSession::handlePid(void* data, org_kde_plasma_window*, std::uint32_t pid) {
    auto& window = *static_cast<Window*>(data);
    if (pid > 0 && pid <= static_cast<std::uint32_t>(INT32_MAX))
        window.pid = static_cast<int>(pid);
    else
        window.pid.reset();
    window.session->changed_ = true;
}

void KdeSession::handleInitialState(void* data, org_kde_plasma_window*) {
    auto& window = *static_cast<Window*>(data);
    window.ready = true;
    window.session->changed_ = true;
}

void KdeSession::handleUnmapped(void* data, org_kde_plasma_window* handle) {
    auto& window = *static_cast<Window*>(data);
    KdeSession* self = window.session;
    org_kde_plasma_window_destroy(handle);
    self->windows_.erase(window.uuid);  // `window` is gone from here
    self->changed_ = true;
}

// ---- The answer --------------------------------------------------------------------

WindowEntries KdeSession::entries() {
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

}  // namespace kde
