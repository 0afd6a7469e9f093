// One connection to a compositor, read as its events arrive by a thread of
// its own (event_reader.h), with the round trip that proves a copy kept by
// those events current. Shared by every list kept over Wayland.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "deadline.h"
#include "event_reader.h"
#include "outcome.h"
#include "unix_socket.h"

struct wl_display;
struct wl_event_queue;
struct wl_registry;

class WaylandConnection {
public:
    WaylandConnection() = default;
    ~WaylandConnection() { close(); }
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Connects without waiting (a compositor whose listen queue is full has
    // stopped accepting), lets `watch` set up the registry's listener on
    // our queue, starts reading, and reads the globals by the deadline.
    // Answered, absent (nothing listens), or unresponsive (it does not take
    // us, we cannot read it, or it does not answer in time).
    Outcome open(const std::string& path, const std::function<void(wl_registry*)>& watch,
                 SteadyClock::time_point deadline);
    // One wl_display.sync on our queue, awaited until the deadline:
    // answered once every event sent before it has been dispatched (and
    // `onAnswer` has run where its answer is dispatched, under the lock,
    // before any later event); broken when the connection failed or could
    // not send in time; unresponsive when the compositor gave no answer by
    // the deadline.
    Outcome roundTrip(SteadyClock::time_point deadline, std::function<void()> onAnswer = {});
    // Stops reading, lets `release` free the proxies made on the
    // connection (nothing dispatches any more), and disconnects.
    void close(const std::function<void()>& release = {});

    bool connected() const { return display_ != nullptr; }
    // The connection's socket, for asking the kernel who serves it; -1 when closed.
    int descriptor() const;
    // Held by the reader while it dispatches: the listeners' state is read
    // and changed only under it.
    std::mutex& lock() { return lock_; }

private:
    bool flushBy(SteadyClock::time_point deadline);

    std::mutex lock_;
    std::condition_variable dispatched_;
    wl_display* display_ = nullptr;
    wl_event_queue* queue_ = nullptr;
    wl_display* onQueue_ = nullptr;  // the display as a wrapper whose new objects go to our queue
    std::unique_ptr<EventReader> reader_;
};
