// The session bus connection GNOME Shell's window list keeps: whether the
// bus may be there, the watches on the extension's name and its Changed
// signal, the calls to the extension, and the thread that reads the bus.
//
// sd-bus objects are not thread-safe: the bus, and what its owner keeps
// with it, are used only under one lock, which a request takes with its
// deadline. The reader waits for the socket without the lock, and a
// request's hold wakes it as it lets go, since the request's own call may
// have queued signals that the socket will no longer announce. sd-bus logs
// nothing at its default level, so nothing reaches stderr.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "deadline.h"
#include "deadline_lock.h"
#include "outcome.h"
#include "quiet_thread.h"

namespace gnome_shell {

// Whether the session bus's socket may be there, by sd-bus's own rules,
// without a connect: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
bool sessionBusMayBeThere();

class ShellBus {
public:
    // What the bus tells its owner, always under the lock (mostly on the
    // reader's thread).
    class Listener {
    public:
        // The name has a new owner (its unique name; "" for none).
        virtual void ownerChanged(const char* owner) = 0;
        // Changed, from `sender`, with the serial the extension is at.
        virtual void changed(const char* sender, std::uint64_t serial) = 0;
        // The reply to fetchWindows, an error one included.
        virtual void fetched(sd_bus_message* reply) = 0;
        // The connection is gone: nothing kept with it holds.
        virtual void closed() = 0;
        // A holder of the lock, the reader or a request, is about to let go:
        // the one moment to show threads without the lock what changed.
        virtual void lettingGo() = 0;

    protected:
        ~Listener() = default;
    };

    explicit ShellBus(Listener& listener) : listener_(listener) {}
    // Stops the reader, then closes the connection without telling.
    ~ShellBus();
    ShellBus(const ShellBus&) = delete;
    ShellBus& operator=(const ShellBus&) = delete;

    // A request's hold of the lock; none when the deadline came first.
    class Hold {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return bus_ != nullptr; }

    private:
        friend class ShellBus;
        explicit Hold(ShellBus* bus) : bus_(bus) {}
        ShellBus* bus_;
    };
    // SteadyClock::time_point::max(): however long it takes.
    Hold hold(SteadyClock::time_point deadline);

    // The rest under a hold.
    bool isOpen() const { return bus_ != nullptr; }
    // Connects, watches the name and Changed, learns the name's owner ("":
    // none) and starts the reader. False, and closed, when no bus answers.
    bool open(SteadyClock::time_point deadline, std::string& owner);
    void close();
    // One call of the extension by the deadline; *reply is the answer when
    // it answered (the caller releases it).
    Outcome call(const char* member, SteadyClock::time_point deadline, sd_bus_message** reply);
    // GetWindows without waiting for it; false when it could not be sent.
    bool fetchWindows();

    // Calls made since countCallsAfresh (for tests and the benchmark).
    void countCallsAfresh() { calls_ = 0; }
    unsigned callsCounted() const { return calls_; }

private:
    void readEvents();
    int dispatch(pollfd& socket);
    void letGo();
    static int onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*);
    static int onChanged(sd_bus_message* message, void* data, sd_bus_error*);
    static int onFetched(sd_bus_message* reply, void* data, sd_bus_error*);

    Listener& listener_;
    DeadlineLock lock_;
    sd_bus* bus_ = nullptr;  // under the lock
    std::atomic<unsigned> calls_{0};
    WakeableThread reader_;  // woken to stop, and by a request to look again
    std::atomic<bool> stopping_{false};
};

}  // namespace gnome_shell
