// Override-redirect changes, told as the server makes them.
//
// No event reports a ChangeWindowAttributes, and a client may make a listed
// window override-redirect that way. Without help, each call would read
// every listed window's attributes to notice (one request per window, about
// 1.4 µs of the server's time each). With the RECORD extension the server
// copies every client's ChangeWindowAttributes, as it runs them, to a second
// connection of ours, read by a thread of its own; one that sets
// override-redirect marks the window for a new read. A call knows every
// such change the server made before its barrier has come through once the
// marker it sent before the barrier (a NoOperation of our own, recorded in
// the same stream and in the server's order) has come through too.
//
// What the server copies to us: ChangeWindowAttributes and NoOperation
// requests of every client, nothing else (no input, no replies).
#pragma once

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "deadline.h"
#include "x11_connection.h"

namespace x11 {

// Pure: the windows whose override-redirect the recorded requests of one
// client set, and how many NoOperations they hold. `swapped`: the client's
// byte order differs from ours. Stops at the first request that does not
// fit, whatever the bytes.
struct RecordedRequests {
    std::vector<xcb_window_t> overrideRedirectSet;
    std::uint64_t noOperations = 0;
};
RecordedRequests parseRecordedRequests(std::span<const std::uint8_t> data, bool swapped);

class RecordWatch {
public:
    // Null when the server offers no RECORD, refuses it, or does not start
    // the recording within the deadline. `main` is the connection the
    // markers go out on (its Calls are the caller's); `changed` is called
    // on the watch's thread.
    static std::unique_ptr<RecordWatch> start(X11Connection& main, std::function<void(xcb_window_t)> changed,
                                              SteadyClock::time_point deadline);
    ~RecordWatch();  // stops the thread
    RecordWatch(const RecordWatch&) = delete;
    RecordWatch& operator=(const RecordWatch&) = delete;

    // Queues the marker on the main connection (sent with the caller's
    // next flush); the number to await.
    std::uint64_t sendMarker();
    // Until that marker has come through: false when the recording broke
    // or the deadline passed first.
    bool awaitMarker(std::uint64_t marker, SteadyClock::time_point deadline);

private:
    RecordWatch() = default;
    void run();

    xcb_connection_t* main_ = nullptr;
    std::uint32_t ourBase_ = 0;  // the main connection's resource id base: what its markers carry
    std::unique_ptr<X11Connection> data_;
    unsigned int enabled_ = 0;  // the sequence whose replies are the recording
    std::function<void(xcb_window_t)> changed_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t sent_ = 0;  // by the calling thread only
    std::uint64_t seen_ = 0;  // guarded by mutex_
    bool broken_ = false;
    std::thread thread_;
};

}  // namespace x11
