// Reads a Wayland connection as its events arrive, on a thread of its own,
// so that nothing the compositor sends waits unread between two requests (a
// compositor drops a client whose buffer fills). It follows libwayland's
// pattern for a reader of its own (wl_display_prepare_read_queue, poll,
// wl_display_read_events, wl_display_dispatch_queue_pending) and dispatches
// the one queue it is given with the owner's lock held, so that listeners
// change the owner's state only under that lock; after each dispatch it
// wakes whoever waits on `dispatched`.
#pragma once

#include <condition_variable>
#include <mutex>

#include "quiet_thread.h"

struct wl_display;
struct wl_event_queue;

class EventReader {
public:
    EventReader(wl_display* display, wl_event_queue* queue, std::mutex& lock, std::condition_variable& dispatched);
    // Stops the thread and waits for it; call without holding the lock.
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // False when no thread could be started.
    bool start();
    // The connection failed (it broke, or the compositor raised a protocol
    // error): nothing more will be read. Read under the lock.
    bool failed() const { return failed_; }

private:
    void run();
    void fail();
    // Dispatches what is queued under the lock and wakes the waiters; false
    // once the connection failed.
    bool dispatchQueued();

    wl_display* display_;
    wl_event_queue* queue_;
    std::mutex& lock_;
    std::condition_variable& dispatched_;
    bool failed_ = false;    // guarded by lock_
    WakeableThread thread_;  // woken to stop
};
