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

#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "deadline.h"

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A reply libxcb handed over.
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The root window of screen `screen`, when the connection-setup reply of
// `size` bytes describes exactly itself: the vendor string, pixmap formats,
// screens, their depths and visuals all inside it, and the screen present.
// Nothing for a reply that does not add up.
std::optional<xcb_window_t> rootOfSoundSetup(const xcb_setup_t* setup, std::size_t size, int screen);

// libxcb sends without MSG_NOSIGNAL, so writing to a server that has just
// died raises SIGPIPE, whose default action ends the process. The signal is
// held back while this lives, and one raised meanwhile is taken off the
// pending set before it is let through again.
class SigpipeHeldBack {
public:
    SigpipeHeldBack();
    ~SigpipeHeldBack();
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

private:
    sigset_t pipe_{}, previous_{};
    bool wasPending_ = false;
};

// Shuts a socket down when an armed deadline passes before it is disarmed.
class SocketWatchdog {
public:
    SocketWatchdog();  // throws std::system_error when no thread can be made
    ~SocketWatchdog();
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;

    void arm(int fd, SteadyClock::time_point deadline);
    void disarm();
    // True once it has shut a socket down.
    bool fired();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    SteadyClock::time_point deadline_{};
    SteadyClock::time_point sleepingUntil_ = SteadyClock::time_point::max();  // when the thread looks next
    std::uint64_t generation_ = 0;
    bool armed_ = false, stop_ = false, fired_ = false;
    std::thread thread_;
};

class X11Connection {
public:
    // Connects to `display` (DISPLAY syntax) within the deadline. Null when
    // no server answers in time, it refuses us, or its setup reply does not
    // add up; then `nobodyListens` (when given) tells whether a local
    // display had no server at all behind its sockets.
    static std::unique_ptr<X11Connection> open(const std::string& display, SteadyClock::time_point deadline,
                                               bool* nobodyListens = nullptr);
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

// Whether connecting to a display is worth trying now. After an attempt
// on a local display behind which nobody listened, not until its socket
// file appears or is replaced (one stat per call instead of a socket and
// a connect), or a while has passed: a server may listen on the abstract
// socket only, which no stat can see (a private /tmp, say). A display
// whose server is there but failed us (stopped, refusing) is tried on
// every call, as is a TCP display.
class ConnectGate {
public:
    static constexpr std::chrono::seconds kAbstractRetry{10};
    bool worthTrying(const std::string& display, SteadyClock::time_point now);
    void failed(const std::string& display, bool nobodyListens, SteadyClock::time_point now);
    void succeeded() { failure_.reset(); }

private:
    struct SocketFile {
        bool present = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t changed = 0;  // ctime, nanoseconds
        bool operator==(const SocketFile&) const = default;
    };
    struct Failure {
        std::string display;
        std::optional<SocketFile> socket;  // nothing for a TCP display
        SteadyClock::time_point when;
    };
    static std::optional<SocketFile> socketFileOf(const std::string& display);
    std::optional<Failure> failure_;
};
