// The connection to the pulse server: libpulse's threaded main loop, whose
// own thread reads the server all the time, and the context on it. Every
// member is called with the loop locked (PulseConnection::Lock), except on
// the loop's thread, whose callbacks run locked already.
#pragma once

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <optional>
#include <string>

#include "client_settings.h"
#include "deadline.h"
#include "file_descriptor.h"
#include "server_processes.h"

namespace pulse {

// Where the server may be, read from the settings files and the
// environment, and read again only when one of those changes: with no
// server to reach, a request costs one read of a change notice and no
// file lookups.
class PulseServerPlace {
public:
    // Whether a connection is worth trying now; fills the settings to
    // make it with.
    bool mayBeThere();
    // A connection to where the plan pointed failed: not tried again until
    // one of the places changes, or a few seconds pass.
    void unreachable();
    const PulseClientSettings& settings() const { return settings_; }
    // The server string to hand libpulse (entries that need a resolver
    // left out); nothing for its defaults.
    const std::optional<std::string>& servers() const { return servers_; }

private:
    bool changed();
    void reload();
    void watch();

    std::string environmentKey_;
    PulseClientSettings settings_;
    std::optional<std::string> servers_;
    bool mayBeThere_ = false;
    bool loaded_ = false;
    bool watching_ = false;
    FileDescriptor notices_;
    std::optional<SteadyClock::time_point> unreachableSince_;
};

class PulseConnection {
public:
    PulseConnection();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the loop: libpulse calls and the state its callbacks change.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // A context in the ready state by the deadline; false otherwise. A
    // connection still being made when the deadline passes is kept, so a
    // server that was only slow is ready for a later request.
    bool connect(SteadyClock::time_point deadline);
    // Drops the context when it failed or ended; true when it did.
    bool dropIfDead();
    void drop();

    // Whether the server's processes are visible from here (see
    // server_processes.h), on a ready connection: read once per connection,
    // and again at the next call while unknown.
    ServerProcesses serverProcesses(SteadyClock::time_point deadline);

    pa_context* context() const { return context_; }
    bool good() const;
    long contextsMade() const { return contextsMade_; }

    // Waits, the loop unlocked meanwhile, until done() holds; false when the
    // deadline passes or the connection fails first.
    template <class Done>
    bool waitUntil(SteadyClock::time_point deadline, Done done) {
        while (!done()) {
            if (!good() || !waitOnce(deadline)) return false;
        }
        return true;
    }
    // As above, with `meanwhile` run once first, the loop unlocked, while
    // what is awaited is on its way: work of the caller's own that touches
    // nothing of the connection's fills the wait.
    template <class Done, class Meanwhile>
    bool waitUntil(SteadyClock::time_point deadline, Done done, Meanwhile meanwhile) {
        if (!done()) {
            unlock();
            meanwhile();
            lock();
        }
        return waitUntil(deadline, done);
    }
    // Wakes whoever waits in waitUntil; for the loop's callbacks.
    void wake();

    // Called, locked, just before a context goes: what was asked on it is
    // cancelled there.
    void setBeforeDrop(void (*callback)(void*), void* userdata) {
        beforeDrop_ = callback;
        beforeDropData_ = userdata;
    }

private:
    bool waitOnce(SteadyClock::time_point deadline);
    void unlock();
    void lock();
    bool newContext(const PulseClientSettings& settings);
    static void onState(pa_context* context, void* userdata);

    pa_threaded_mainloop* loop_ = nullptr;
    bool started_ = false;
    pa_context* context_ = nullptr;
    std::optional<MemoryFile> cookie_;
    PulseServerPlace place_;
    long contextsMade_ = 0;
    ServerProcesses serverProcesses_ = ServerProcesses::unknown;
    long serverProcessesOf_ = 0;  // the context count they were read for
    void (*beforeDrop_)(void*) = nullptr;
    void* beforeDropData_ = nullptr;
};

}  // namespace pulse
