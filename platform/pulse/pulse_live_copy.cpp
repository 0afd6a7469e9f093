#include "pulse_live_copy.h"

#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <cstring>

namespace pulse {

namespace {

void copyProperties(const pa_proplist* from, PulseProperties& to) {
    if (!from) return;
    for (const char* key : kPulseReadKeys) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_proplist_get(from, key, &data, &size) != 0 || !data) continue;
        std::string value(static_cast<const char*>(data), size);
        value.resize(std::strlen(value.c_str()));  // string properties end at their zero byte
        to.emplace(key, std::move(value));
    }
}

PulseClient clientOf(const pa_client_info* info) {
    PulseClient client{info->index, {}};
    copyProperties(info->proplist, client.properties);
    return client;
}

PulseLiveCopy::Stream streamOf(const pa_source_output_info* info) {
    RecordingStream stream{};
    stream.client = info->client;
    stream.hasClient = info->client != PA_INVALID_INDEX;
    stream.corked = info->corked != 0;
    if (info->resample_method) stream.resampleMethod = info->resample_method;
    copyProperties(info->proplist, stream.properties);
    return {std::move(stream), info->source};
}

// Drops an operation, cancelling it when still running: a late answer to a
// cancelled operation never reaches its callback.
void finish(pa_operation* operation) {
    if (!operation) return;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
}

using Snapshot = PulseLiveCopy::Snapshot;
using Fetch = PulseLiveCopy::Fetch;

void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto& snapshot = *static_cast<Snapshot*>(userdata);
    if (eol != 0 || !info) return snapshot.owner->listEnded(snapshot, eol);
    snapshot.copy.clients.insert_or_assign(info->index, clientOf(info));
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& snapshot = *static_cast<Snapshot*>(userdata);
    if (eol != 0 || !info) return snapshot.owner->listEnded(snapshot, eol);
    if (info->monitor_of_sink != PA_INVALID_INDEX) snapshot.copy.monitorSources.insert(info->index);
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto& snapshot = *static_cast<Snapshot*>(userdata);
    if (eol != 0 || !info) return snapshot.owner->listEnded(snapshot, eol);
    snapshot.copy.streams.insert_or_assign(info->index, streamOf(info));
}

void onFetchedClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto& fetch = *static_cast<Fetch*>(userdata);
    if (eol != 0 || !info) return fetch.owner->fetchEnded(fetch, eol);
    fetch.owner->copy().clients.insert_or_assign(info->index, clientOf(info));
}

void onFetchedSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& fetch = *static_cast<Fetch*>(userdata);
    if (eol != 0 || !info) return fetch.owner->fetchEnded(fetch, eol);
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        fetch.owner->copy().monitorSources.insert(info->index);
    else
        fetch.owner->copy().monitorSources.erase(info->index);
}

void onFetchedSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto& fetch = *static_cast<Fetch*>(userdata);
    if (eol != 0 || !info) return fetch.owner->fetchEnded(fetch, eol);
    fetch.owner->copy().streams.insert_or_assign(info->index, streamOf(info));
}

}  // namespace

PulseLiveCopy::PulseLiveCopy(PulseConnection& connection) : connection_(connection) {}

void PulseLiveCopy::listEnded(Snapshot& snapshot, int eol) {
    if (eol < 0) snapshot.failed = true;
    if (--snapshot.listsPending == 0 && snapshot.install && !snapshot.failed) {
        // Installed here, on the loop's thread, before any fetch asked after
        // the lists can answer: those answers apply to this copy.
        copy() = std::move(snapshot.copy);
        copyValid_ = accepting_;
    }
    connection_.wake();
}

// The end of one fetch: an object the server no longer has (no entity) is
// gone from the copy; any other failure leaves the copy in doubt.
void PulseLiveCopy::fetchEnded(Fetch& fetch, int eol) {
    bool inDoubt = false;
    if (eol < 0) {
        if (pa_context_errno(connection_.context()) == PA_ERR_NOENTITY) {
            if (fetch.facility == PA_SUBSCRIPTION_EVENT_CLIENT) copy().clients.erase(fetch.index);
            if (fetch.facility == PA_SUBSCRIPTION_EVENT_SOURCE) copy().monitorSources.erase(fetch.index);
            if (fetch.facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) copy().streams.erase(fetch.index);
        } else {
            inDoubt = true;
        }
    }
    // The operation ends with this call: libpulse holds it until then, so
    // it is released here, never cancelled.
    for (auto it = fetches_.begin(); it != fetches_.end(); ++it) {
        if (&*it != &fetch) continue;
        pa_operation_unref(it->operation);
        fetches_.erase(it);
        break;
    }
    if (inDoubt) doubt();
    connection_.wake();
}

void PulseLiveCopy::doubt() {
    accepting_ = false;
    copyValid_ = false;
    cancelFetches();
    connection_.wake();
}

void PulseLiveCopy::cancelFetches() {
    for (Fetch& fetch : fetches_) finish(fetch.operation);
    fetches_.clear();
}

void PulseLiveCopy::forget() {
    cancelFetches();
    copyValid_ = false;
    accepting_ = false;
    subscribedOn_ = -1;
}

void PulseLiveCopy::onEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata) {
    static_cast<PulseLiveCopy*>(userdata)->noteEvent(event, index);
}

// On the loop's thread: the object named is fetched now, whatever the
// event (a removed one answers "no entity"), so its latest state is applied
// in the order the server answers.
void PulseLiveCopy::noteEvent(unsigned event, std::uint32_t index) {
    if (!accepting_) return;
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool knownFacility = facility == PA_SUBSCRIPTION_EVENT_CLIENT || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
                               facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT;
    const bool knownType = type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_CHANGE ||
                           type == PA_SUBSCRIPTION_EVENT_REMOVE;
    // A server change (its defaults, say) or anything the copy cannot place
    // means the copy is rebuilt; so does more work than the bound.
    if (!knownFacility || !knownType || fetches_.size() >= kMostPendingFetches) return doubt();
    fetches_.push_back({this, facility, index, nextSerial_++});
    Fetch& fetch = fetches_.back();
    pa_context* context = connection_.context();
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT)
        fetch.operation = pa_context_get_client_info(context, index, onFetchedClient, &fetch);
    else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
        fetch.operation = pa_context_get_source_info_by_index(context, index, onFetchedSource, &fetch);
    else
        fetch.operation = pa_context_get_source_output_info(context, index, onFetchedSourceOutput, &fetch);
    if (!fetch.operation) {
        fetches_.pop_back();
        doubt();
    }
}

// Every change of a client, source, recording stream or the server itself
// is reported from now on.
bool PulseLiveCopy::subscribe(SteadyClock::time_point deadline) {
    pa_context* context = connection_.context();
    pa_context_set_subscribe_callback(context, onEvent, this);
    struct Answer {
        PulseConnection* connection;
        int result = -1;
    } answer{&connection_};
    pa_operation* operation = pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int success, void* userdata) {
            auto& answer = *static_cast<Answer*>(userdata);
            answer.result = success ? 1 : 0;
            answer.connection->wake();
        },
        &answer);
    if (!operation) return false;
    const bool answered = connection_.waitUntil(deadline, [&answer] { return answer.result >= 0; });
    finish(operation);
    return answered && answer.result == 1;
}

// One answer from the server after every event it sent for a change made
// before the call. On PulseAudio the server sends subscription events from
// a deferred callback of its main loop: a change made in loop iteration I
// has its event sent at the start of iteration I+1 (core-subscribe.c:
// dispatch "is postponed to the next main loop iteration"), so an answer
// given in iteration I can come before the events of I's own changes.
//
// One query is enough when nothing of ours was in the server's socket when
// it was sent (no fetch in flight, and a missed barrier leaves the copy in
// doubt): the server then reads the query in an iteration whose poll
// returned after the query was sent, i.e. after the call began. Changes of
// earlier iterations have their events sent before that iteration reads
// anything, so before the answer; changes of the answering iteration itself
// were made after the call began and may be left to the next request. The
// answer must also find no fetch in flight (no event came during the trip):
// otherwise the server was busy with changes while the query was out, and
// the conservative second round trip stays.
//
// A second query is needed when a fetch was in flight as the first was
// sent: the server may then have read the fetch and the query in one
// iteration whose poll returned before the call, and a change that
// iteration made before the call (another client told "done") has its
// event queued after the first answer. The second query is read in a later
// iteration, after those deferred events have gone out, so its answer comes
// after them. On pipewire-pulse events and answers leave one queue in
// order; the rule holds there as well.
// lastSerial: the last fetch asked for before the answer. `meanwhile` runs
// once, while the first query is out.
bool PulseLiveCopy::barrier(SteadyClock::time_point deadline, std::uint64_t& lastSerial,
                            const std::function<void()>& meanwhile) {
    struct Answer {
        PulseLiveCopy* owner;
        bool answered = false;
        std::uint64_t lastSerial = 0;
        bool fetchesInFlight = false;
    };
    for (int trip = 0; trip < 2; ++trip) {
        if (testEvent_ == TestEvent::BeforeBarrier) noteTestEvent();
        const bool quietBefore = fetches_.empty();
        Answer answer{this};
        pa_operation* operation = pa_context_get_server_info(
            connection_.context(),
            [](pa_context*, const pa_server_info*, void* userdata) {
                auto& answer = *static_cast<Answer*>(userdata);
                answer.answered = true;
                answer.lastSerial = answer.owner->nextSerial_ - 1;
                answer.fetchesInFlight = !answer.owner->fetches_.empty();
                answer.owner->connection_.wake();
            },
            &answer);
        if (!operation) return false;
        if (testEvent_ == TestEvent::DuringBarrier) noteTestEvent();
        const auto answered = [&answer] { return answer.answered; };
        const bool done = trip == 0 && meanwhile ? connection_.waitUntil(deadline, answered, meanwhile)
                                                 : connection_.waitUntil(deadline, answered);
        finish(operation);
        if (!done) {
            // The unanswered query may still sit in the server's socket
            // when the next request sends its own: one trip would not do.
            doubt();
            return false;
        }
        ++barrierTrips_;
        lastSerial = answer.lastSerial;
        if (quietBefore && !answer.fetchesInFlight) break;
    }
    return true;
}

// For tests: an event as if the server had sent one for a client the copy
// holds (a change, so the fetch just brings the same client again).
void PulseLiveCopy::noteTestEvent() {
    testEvent_ = TestEvent::None;
    const std::uint32_t index = copy_.clients.empty() ? 0 : copy_.clients.begin()->first;
    noteEvent(PA_SUBSCRIPTION_EVENT_CLIENT | PA_SUBSCRIPTION_EVENT_CHANGE, index);
}

bool PulseLiveCopy::proveCurrent(SteadyClock::time_point deadline, const std::function<void()>& meanwhile) {
    if (!connection_.good()) return false;
    if (subscribedOn_ != connection_.contextsMade()) {
        forget();
        if (!subscribe(deadline)) return false;
        subscribedOn_ = connection_.contextsMade();
    }
    if (copyValid_) {
        std::uint64_t lastSerial = 0;
        if (!barrier(deadline, lastSerial, meanwhile)) return false;
        // Everything the events before the barrier named, applied.
        const bool applied = connection_.waitUntil(deadline, [this, lastSerial] {
            return !copyValid_ || fetches_.empty() || fetches_.front().serial > lastSerial;
        });
        if (copyValid_) {
            if (!applied) return false;
            ++updates_;
            return true;
        }
    }
    return rebuild(deadline);
}

// A full read becomes the copy. Events that come after the lists were asked
// for are followed at once: their fetches are answered after the lists, so
// they apply to the new copy. Should the copy fall in doubt before the
// request ends, the lists still answer it (they were read after it
// started); the next request reads all again.
bool PulseLiveCopy::rebuild(SteadyClock::time_point deadline) {
    cancelFetches();
    copyValid_ = false;
    accepting_ = true;
    Snapshot snapshot;
    snapshot.owner = this;
    snapshot.install = true;
    if (!collect(snapshot, deadline)) {
        forgetCopy();
        return false;
    }
    ++fullReads_;
    return true;
}

void PulseLiveCopy::forgetCopy() {
    cancelFetches();
    copyValid_ = false;
    accepting_ = false;
}

// Asks for the three lists at once and collects the answers.
bool PulseLiveCopy::collect(Snapshot& snapshot, SteadyClock::time_point deadline) {
    pa_context* context = connection_.context();
    pa_operation* operations[3] = {
        pa_context_get_client_info_list(context, onClient, &snapshot),
        pa_context_get_source_info_list(context, onSource, &snapshot),
        pa_context_get_source_output_info_list(context, onSourceOutput, &snapshot),
    };
    bool complete = true;
    for (pa_operation* operation : operations)
        if (!operation) complete = false;
    if (complete) complete = connection_.waitUntil(deadline, [&snapshot] { return snapshot.listsPending == 0; });
    // A late answer to a cancelled operation is dropped by libpulse and
    // never reaches the snapshot, which is about to go away.
    for (pa_operation* operation : operations) finish(operation);
    return complete && !snapshot.failed;
}

std::optional<PulseLists> PulseLiveCopy::fullRead(SteadyClock::time_point deadline) {
    Snapshot snapshot;
    snapshot.owner = this;
    if (!collect(snapshot, deadline)) {
        // Lists still unread by the server would let the next barrier's
        // single trip be read in an iteration older than its request.
        doubt();
        return std::nullopt;
    }
    return listsOf(snapshot.copy);
}

PulseLists PulseLiveCopy::lists() const { return listsOf(copy_); }

PulseLists PulseLiveCopy::listsOf(const Copy& copy) {
    PulseLists lists;
    for (const auto& [index, client] : copy.clients) lists.clients.push_back(client);
    for (const auto& [index, entry] : copy.streams) {
        lists.streams.push_back(entry.stream);
        lists.streams.back().fromMonitorSource = copy.monitorSources.count(entry.source) != 0;
    }
    return lists;
}

}  // namespace pulse
