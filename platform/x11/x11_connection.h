// One connection to an X server, every wait on it bounded.
//
// The server is untrusted and may die, stop answering or stop reading at
// any moment. Connecting (socket, authority cookie, handshake) and every
// call made on the connection afterwards are bounded by a deadline: a
// watchdog thread shuts the socket down when a call outlives it, which ends
// any wait inside libxcb (its writes wait in poll without a time limit when
// the server stops reading). A connection shut down that way is broken and
// is replaced by its owner. Xlib is not used: its connection errors end the
// process.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "deadline.h"
#include "outcome.h"
#include "x11_sigpipe.h"
#include "x11_watchdog.h"

namespace x11 {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A reply libxcb handed over.
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

class X11Connection {
public:
    // What connecting came to: answered with the connection; absent when a
    // local display had no server at all behind its sockets; broken when
    // no server answered in time, it refused us, or its setup reply did
    // not add up.
    struct Opened {
        std::unique_ptr<X11Connection> connection;
        Outcome outcome = Outcome::broken;
    };
    // Connects to `display` (DISPLAY syntax) within the deadline.
    static Opened open(const std::string& display, SteadyClock::time_point deadline);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }
    const std::string& display() const { return display_; }
    // This host's name, to tell local clients' pids from remote ones.
    const std::string& hostname() const { return hostname_; }
    // True once the connection cannot be used any more.
    bool broken();

    // While a Call lives, everything done on the connection (sends
    // included) ends by its deadline: past it the socket is shut down.
    class Call {
    public:
        Call(X11Connection& connection, SteadyClock::time_point deadline);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        X11Connection& connection_;
        SigpipeHeldBack quiet_;
    };

    // True once the watchdog shut the socket down: a call outlived its deadline.
    bool timedOut() { return watchdog_->fired(); }

    // Sends what libxcb holds; false when the connection broke.
    bool flush();
    // Outside any Call: makes requests with `send` and sends them, the send
    // bounded by the deadline like a Call's (the caller keeps Calls away
    // meanwhile). False when the connection broke.
    bool sendWithin(const std::function<void(xcb_connection_t*)>& send, SteadyClock::time_point deadline);
    // The reply (null for an X error), or nothing when the connection broke
    // (the watchdog breaks it at the Call's deadline). The caller frees it.
    // libxcb's own wait is used: another thread may be reading the same
    // connection for events, and only libxcb knows who read what.
    std::optional<void*> awaitReply(unsigned int sequence);
    // Replies awaited since the current Call began: the requests it sent,
    // since every request of the window list has a reply.
    std::uint64_t repliesAwaited() const { return awaited_; }
    // Times the current Call waited on the server after sending (a batch
    // of requests answered together counts once).
    std::uint64_t roundTrips() const { return roundTrips_; }

private:
    X11Connection() = default;
    std::unique_ptr<SocketWatchdog> watchdog_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::uint64_t awaited_ = 0, roundTrips_ = 0;
    bool sentSinceWait_ = false;
    std::string display_, hostname_;
};

}  // namespace x11
