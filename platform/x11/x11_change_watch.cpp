#include "x11_change_watch.h"

#include "quiet_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace x11 {

namespace {

// More windows than this marked for a new read is no longer worth
// following one by one: the copy is read whole.
constexpr std::size_t kRereadsAtMost = 4096;
// A window with more property events than this between two reads of it
// is quieted (see ChangeWatch::quiet).
constexpr std::uint32_t kNoisyAfter = 256;
// How long the thread's one kind of send (quieting) may wait on the server.
constexpr std::chrono::milliseconds kQuietSendBudget{500};
// Events the thread applies before it lets a call have the lock.
constexpr int kEventsPerBatch = 1024;

}  // namespace

EventMeaning meaningOf(const xcb_generic_event_t* event, const WatchedWindows& watched, const Atoms& atoms) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == 0) return EventMeaning::rebuild;  // an X error: a watched window may be gone
    auto flagsOf = [&](xcb_window_t window) -> const WatchedWindows::Flags* {
        const auto found = watched.windows.find(window);
        return found == watched.windows.end() ? nullptr : &found->second;
    };
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == watched.root) {
#define X11_ROOT_CHANGE(id, name) \
    if (e->atom == atoms[id]) return EventMeaning::rebuild;
            X11_ROOT_PROPERTIES(X11_ROOT_CHANGE)
#undef X11_ROOT_CHANGE
            return EventMeaning::nothing;
        }
        if (e->window == watched.managerCheck && e->atom == atoms[netSupportingWmCheck]) return EventMeaning::rebuild;
        const WatchedWindows::Flags* flags = flagsOf(e->window);
        if (!flags) return EventMeaning::nothing;
        for (const WindowPropertySpec& spec : kWindowProperties) {
            if (e->atom != atoms[spec.property]) continue;
            if (spec.change == PropertyChange::rebuild) return EventMeaning::rebuild;
            return flags->listed ? EventMeaning::reread : EventMeaning::nothing;
        }
        return EventMeaning::nothing;
    }
    switch (type) {
        case XCB_CREATE_NOTIFY:
        case XCB_DESTROY_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
        case XCB_CIRCULATE_NOTIFY: {
            // Each starts with the window it was selected on, then the one it is about.
            xcb_window_t on = XCB_NONE, about = XCB_NONE;
            std::memcpy(&on, reinterpret_cast<const char*>(event) + 4, 4);
            std::memcpy(&about, reinterpret_cast<const char*>(event) + 8, 4);
            if (on == watched.root) return EventMeaning::rebuild;  // the top-level windows or their stacking
            const WatchedWindows::Flags* flags = flagsOf(on);
            if (on == about)  // a watched window itself; its geometry is not read
                return flags && type != XCB_CONFIGURE_NOTIFY && type != XCB_GRAVITY_NOTIFY ? EventMeaning::rebuild
                                                                                           : EventMeaning::nothing;
            // Below a window whose children are read.
            return flags && flags->children ? EventMeaning::rebuild : EventMeaning::nothing;
        }
        default: return EventMeaning::nothing;  // not asked for, or nothing the list reads
    }
}

ChangeWatch::ChangeWatch(X11Connection& connection, const Atoms& atoms)
    : owner_(connection), connection_(connection.get()), atoms_(atoms) {
    watched_.root = connection.root();
}

ChangeWatch::~ChangeWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.stop();
}

bool ChangeWatch::start() {
    return thread_.start([this] { run(); });
}

void ChangeWatch::run() {
    const int fd = xcb_get_file_descriptor(connection_);
    bool more = false;  // events may be left in libxcb's buffer, which poll cannot see
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !inCall_; });
            if (stop_) return;
        }
        if (!more) {
            pollfd p[2] = {{fd, POLLIN, 0}, {thread_.wakeFd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
        }
        std::lock_guard lock(mutex_);
        if (stop_) return;
        if (inCall_) continue;  // the call reads; what it queues it takes itself
        // Reads what the socket holds (the thread is the only reader now),
        // a batch at a time: in a flood the socket is never empty, and a
        // call must not wait long for the lock.
        more = false;
        for (int taken = 0; taken < kEventsPerBatch; ++taken) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection_);
            if (!event) break;
            apply(event);
            std::free(event);
            more = taken + 1 == kEventsPerBatch;
        }
        // A broken connection is found by the next call; nothing more to read.
        if (xcb_connection_has_error(connection_)) return;
        // A noisy window is quieted at once, not at the next call: until
        // then the server would make its events as fast as we read them.
        if (const std::vector<xcb_window_t> windows = noisy(); !windows.empty()) {
            const auto masks = quietMasks(windows);
            owner_.sendWithin(
                [&](xcb_connection_t* c) {
                    for (const auto& [window, mask] : masks)
                        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
                },
                SteadyClock::now() + kQuietSendBudget);
        }
    }
}

void ChangeWatch::beginCall() {
    std::lock_guard lock(mutex_);
    inCall_ = true;
}

void ChangeWatch::endCall() {
    {
        std::lock_guard lock(mutex_);
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
            apply(event);
            std::free(event);
        }
        inCall_ = false;
    }
    changed_.notify_all();
}

void ChangeWatch::takeQueued() {
    std::lock_guard lock(mutex_);
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        apply(event);
        std::free(event);
    }
}

void ChangeWatch::apply(const xcb_generic_event_t* event) {
    ++applied_;
    // Made before the last full read began: that read saw its effect.
    // (Sequences wrap; the difference tells which came first.)
    if (static_cast<std::int32_t>(event->full_sequence - floor_) < 0) return;
    switch (meaningOf(event, watched_, atoms_)) {
        case EventMeaning::nothing: break;
        case EventMeaning::rebuild: rebuild_ = true; break;
        case EventMeaning::reread: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            Marked& marked = rereads_[e->window];
            marked.mark = ++mark_;
            ++marked.count;
            if (rereads_.size() > kRereadsAtMost) {
                rereads_.clear();
                rebuild_ = true;
            }
            break;
        }
    }
}

void ChangeWatch::startFullRead(unsigned int firstSequence) {
    std::lock_guard lock(mutex_);
    // Queued events are older than the read: dropped with what they were about.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        ++applied_;
        std::free(event);
    }
    watched_.windows.clear();
    watched_.managerCheck = XCB_NONE;
    rereads_.clear();
    // Noisy windows stay quiet: a full read (one in a flood of windows made
    // and destroyed, say) would otherwise ask for the flood's events again.
    if (quiet_.size() > kRereadsAtMost) quiet_.clear();
    rebuild_ = false;
    floor_ = firstSequence;
}

std::uint32_t ChangeWatch::maskFor(xcb_window_t window, bool children, bool listed) {
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::lock_guard lock(mutex_);
    WatchedWindows::Flags& flags = watched_.windows[window];
    flags.children = flags.children || children;
    flags.listed = flags.listed || listed;
    if (flags.children) mask |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (flags.listed && quiet_.count(window)) mask &= ~std::uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE};
    return mask;
}

void ChangeWatch::watch(xcb_window_t window, bool children, bool listed) {
    if (window == XCB_NONE) return;
    const std::uint32_t mask = maskFor(window, children, listed);
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
}

xcb_void_cookie_t ChangeWatch::watchChecked(xcb_window_t window) {
    const std::uint32_t mask = maskFor(window, false, false);
    return xcb_change_window_attributes_checked(connection_, window, XCB_CW_EVENT_MASK, &mask);
}

void ChangeWatch::setManagerCheck(xcb_window_t window) {
    std::lock_guard lock(mutex_);
    watched_.managerCheck = window;
}

std::vector<xcb_window_t> ChangeWatch::noisy() const {
    std::vector<xcb_window_t> out;
    for (const auto& [window, marked] : rereads_)
        if (marked.count > kNoisyAfter && !quiet_.count(window)) out.push_back(window);
    return out;
}

CopyDoubts ChangeWatch::doubts() {
    std::lock_guard lock(mutex_);
    CopyDoubts doubts;
    doubts.rebuild = rebuild_;
    doubts.mark = mark_;
    doubts.noisy = noisy();
    for (const auto& [window, marked] : rereads_) doubts.rereads.push_back(window);
    for (xcb_window_t window : quiet_)
        if (const auto found = watched_.windows.find(window);
            found != watched_.windows.end() && found->second.listed && !rereads_.count(window))
            doubts.rereads.push_back(window);
    std::sort(doubts.rereads.begin(), doubts.rereads.end());
    return doubts;
}

std::vector<std::pair<xcb_window_t, std::uint32_t>> ChangeWatch::quietMasks(const std::vector<xcb_window_t>& windows) {
    std::vector<std::pair<xcb_window_t, std::uint32_t>> masks;
    for (xcb_window_t window : windows) {
        const auto found = watched_.windows.find(window);
        if (found == watched_.windows.end() || !found->second.listed) continue;
        quiet_.insert(window);
        // Its structure (and its children's, when read) stays watched.
        masks.emplace_back(window,
                           XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                               (found->second.children ? std::uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY} : 0u));
    }
    return masks;
}

void ChangeWatch::quiet(const std::vector<xcb_window_t>& windows) {
    std::vector<std::pair<xcb_window_t, std::uint32_t>> masks;
    {
        std::lock_guard lock(mutex_);
        masks = quietMasks(windows);
    }
    for (const auto& [window, mask] : masks)
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
}

void ChangeWatch::settled(const std::vector<xcb_window_t>& read, std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    for (xcb_window_t window : read)
        if (const auto found = rereads_.find(window); found != rereads_.end() && found->second.mark <= mark)
            rereads_.erase(found);
}

void ChangeWatch::markChanged(xcb_window_t window) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.windows.find(window);
    if (found == watched_.windows.end() || !found->second.listed) return;
    rereads_[window].mark = ++mark_;
    if (rereads_.size() > kRereadsAtMost) {
        rereads_.clear();
        rebuild_ = true;
    }
}

std::uint64_t ChangeWatch::eventsApplied() {
    std::lock_guard lock(mutex_);
    return applied_;
}

}  // namespace x11
