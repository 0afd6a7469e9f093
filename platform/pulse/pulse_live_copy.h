// The copy of what the survey reads (clients, recording streams with their
// source, which sources are monitors), kept by the server's events as they
// come: the loop's thread fetches each object an event names and applies
// the answer, so nothing waits in the connection for a request. A request
// proves the copy current with a barrier and answers from it; any doubt (a
// failed fetch, more work pending than kMostPendingFetches, a server
// change, a new connection) rebuilds it from a full read.
#pragma once

#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pulse_clients.h"
#include "pulse_connection.h"

namespace pulse {

// What the survey needs of the server's lists.
struct PulseLists {
    std::vector<PulseClient> clients;
    std::vector<RecordingStream> streams;  // fromMonitorSource filled in
};

class PulseLiveCopy {
public:
    // Fetches in flight beyond this and the copy is rebuilt instead: a
    // flood costs one full read, never a queue without end.
    static constexpr std::size_t kMostPendingFetches = 256;

    explicit PulseLiveCopy(PulseConnection& connection);
    PulseLiveCopy(const PulseLiveCopy&) = delete;
    PulseLiveCopy& operator=(const PulseLiveCopy&) = delete;

    // All below with the loop locked, on a ready connection.

    // Brings the copy to a state no older than the call, by the deadline.
    // When a barrier goes out, `meanwhile` runs while its first query is on
    // its way, the loop unlocked (see PulseConnection::waitUntil).
    bool proveCurrent(SteadyClock::time_point deadline, const std::function<void()>& meanwhile = {});
    PulseLists lists() const;
    // A full read of the server's lists, leaving the copy as it is (tests).
    std::optional<PulseLists> fullRead(SteadyClock::time_point deadline);
    // The context goes: everything asked on it is cancelled.
    void forget();

    long fullReads() const { return fullReads_; }
    long updates() const { return updates_; }
    long barrierTrips() const { return barrierTrips_; }

    // For tests: the next barrier sees an event as if the server had sent
    // one, just before its query goes out or just after.
    enum class TestEvent { None, BeforeBarrier, DuringBarrier };
    void injectTestEvent(TestEvent when) { testEvent_ = when; }

    struct Stream {
        RecordingStream stream;
        std::uint32_t source;
    };
    struct Copy {
        std::map<std::uint32_t, PulseClient> clients;
        std::map<std::uint32_t, Stream> streams;
        std::set<std::uint32_t> monitorSources;
    };
    // The three lists as they come in; installed as the copy once complete
    // when `install` is set.
    struct Snapshot {
        PulseLiveCopy* owner = nullptr;
        bool install = false;
        Copy copy;
        int listsPending = 3;
        bool failed = false;
    };
    // One object an event named, being fetched.
    struct Fetch {
        PulseLiveCopy* owner;
        unsigned facility;
        std::uint32_t index;
        std::uint64_t serial;
        pa_operation* operation = nullptr;
    };

    // For the loop's callbacks.
    void listEnded(Snapshot& snapshot, int eol);
    void fetchEnded(Fetch& fetch, int eol);
    // Every change of the copy goes through here (or bumps the count
    // itself), so an unchanged count means the same lists.
    Copy& copy() {
        ++generation_;
        return copy_;
    }
    std::uint64_t generation() const { return generation_; }
    void doubt();

private:
    bool subscribe(SteadyClock::time_point deadline);
    bool barrier(SteadyClock::time_point deadline, std::uint64_t& lastSerial, const std::function<void()>& meanwhile);
    bool rebuild(SteadyClock::time_point deadline);
    bool collect(Snapshot& snapshot, SteadyClock::time_point deadline);
    void cancelFetches();
    void forgetCopy();
    static PulseLists listsOf(const Copy& copy);
    static void onEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata);
    void noteEvent(unsigned event, std::uint32_t index);
    void noteTestEvent();

    PulseConnection& connection_;
    long subscribedOn_ = -1;  // the connection's context count when subscribed
    Copy copy_;
    bool copyValid_ = false;    // the copy, plus the fetches in flight, is the server's state
    bool accepting_ = false;    // events are followed (subscribed, and a copy made or being made)
    std::list<Fetch> fetches_;  // in flight, oldest first
    std::uint64_t nextSerial_ = 1;
    long fullReads_ = 0;
    long updates_ = 0;
    long barrierTrips_ = 0;
    std::uint64_t generation_ = 0;
    TestEvent testEvent_ = TestEvent::None;
};

}  // namespace pulse
