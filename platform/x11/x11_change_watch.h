// The events that keep the window list's copy current, read as they come.
//
// A thread of this layer reads the connection for events whenever no call
// is using it, so nothing the server sends piles up between requests, and
// turns each event into what it means for the copy: nothing, a window's
// record to read again, or a full read. While a call runs, the call itself
// reads the connection (libxcb's waits for replies queue the events they
// meet) and takes the queued events at the points it needs them; the
// thread waits meanwhile. What is kept is bounded by the windows listed,
// whatever the rate of events: a flood only marks the same window again.
#pragma once

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quiet_thread.h"
#include "x11_atoms.h"
#include "x11_connection.h"

namespace x11 {

// What the copy needs, by the events applied so far.
struct CopyDoubts {
    bool rebuild = false;               // a change the copy cannot follow: a full read
    std::vector<xcb_window_t> rereads;  // listed windows whose properties changed, or that are quieted
    std::vector<xcb_window_t> noisy;    // listed windows to quiet: too many property events
    std::uint64_t mark = 0;             // where these were taken (see ChangeWatch::settled)
};

// Pure: what one event means for a copy that watches these windows.
enum class EventMeaning { nothing, reread, rebuild };
struct WatchedWindows {
    xcb_window_t root = XCB_NONE;
    xcb_window_t managerCheck = XCB_NONE;  // the manager's check window, when one names itself
    // Per window: watched (structure and properties), its children
    // watched, listed in the copy.
    struct Flags {
        bool children = false, listed = false;
    };
    std::unordered_map<xcb_window_t, Flags> windows;
};
EventMeaning meaningOf(const xcb_generic_event_t* event, const WatchedWindows& watched, const Atoms& atoms);

class ChangeWatch {
public:
    ChangeWatch(X11Connection& connection, const Atoms& atoms);
    ~ChangeWatch();  // stops the thread
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Starts the reading thread; false when none can be made.
    bool start();

    // While a call runs the thread leaves the connection alone; the end of
    // a call applies what the call's waits queued and hands it back. The
    // thread may send between calls (to quiet a noisy window), so a call
    // begins before its Call does, and ends after.
    void beginCall();
    void endCall();
    // Applies every event libxcb has already read (a call's barrier reply
    // came after all events made before it, so they are queued by then).
    void takeQueued();

    // A full read starts with the request of this sequence: what was
    // watched is forgotten, and events made before it are ignored, since
    // the read sees their effects.
    void startFullRead(unsigned int firstSequence);
    // Selects the events that tell when what is read of `window` changes,
    // before it is read, so no change falls between the two.
    void watch(xcb_window_t window, bool children, bool listed);
    // The same for a window that may be gone, without its children: an
    // error is kept for the caller to take (xcb_request_check), not
    // applied as a reason for a full read.
    xcb_void_cookie_t watchChecked(xcb_window_t window);
    void setManagerCheck(xcb_window_t window);

    CopyDoubts doubts();
    // Asks for no more property events from these noisy windows (sent by
    // the calling thread, within its call): from now on each call reads
    // their properties instead, for as long as the connection lasts. A
    // client rewriting a title in a tight loop then costs no events at
    // all, only those reads.
    void quiet(const std::vector<xcb_window_t>& windows);
    // The windows of `read`, read after `mark` was taken, are current
    // again, unless an event marked them since.
    void settled(const std::vector<xcb_window_t>& read, std::uint64_t mark);
    // A listed window changed in a way no event tells (made
    // override-redirect, as the record watch sees): it is read again.
    // Called from any thread.
    void markChanged(xcb_window_t window);
    // For tests and the benchmark: events applied since the connection was made.
    std::uint64_t eventsApplied();

private:
    void run();
    void apply(const xcb_generic_event_t* event);                            // with mutex_ held
    std::uint32_t maskFor(xcb_window_t window, bool children, bool listed);  // counts it as watched
    // The masks that quiet these windows, now counted as quiet; with mutex_ held.
    std::vector<std::pair<xcb_window_t, std::uint32_t>> quietMasks(const std::vector<xcb_window_t>& windows);
    std::vector<xcb_window_t> noisy() const;  // with mutex_ held

    X11Connection& owner_;
    xcb_connection_t* const connection_;
    const Atoms atoms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    WatchedWindows watched_;
    bool rebuild_ = false;
    struct Marked {
        std::uint64_t mark = 0;   // when last marked
        std::uint32_t count = 0;  // events since it was last read
    };
    std::unordered_map<xcb_window_t, Marked> rereads_;
    std::unordered_set<xcb_window_t> quiet_;  // read on every call, their property events no longer asked for
    std::uint64_t mark_ = 0;
    unsigned int floor_ = 0;  // events made before this sequence are ignored
    std::uint64_t applied_ = 0;
    bool inCall_ = false, stop_ = false;
    WakeableThread thread_;  // woken to stop
};

}  // namespace x11
