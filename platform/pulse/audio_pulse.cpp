// Audio hardware layer over a pulse server (PulseAudio, or PipeWire's pulse
// server): the system object lists one process object per client process
// of the server, and each process object answers whether it records from a
// microphone, its pid and its application id.
//
// The layer only looks: it never opens a stream, loads a module or starts
// a server. It keeps one connection for the life of the process and makes
// a new one when that one fails (pulse_connection.h), and a copy of the
// server's lists that the connection's own thread keeps current
// (pulse_live_copy.h), so a request costs a barrier's round trip (two when
// events were under way), and
// it never waits on the server for longer than one request's budget. This
// file holds the Core Audio entry points over them.
#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "procfs.h"
#include "pulse_clients.h"
#include "pulse_connection.h"
#include "pulse_layer_hooks.h"
#include "pulse_live_copy.h"

namespace pulse {
namespace {

// Everything one list request may wait on the server, connecting included.
// A stuck server costs a request this much and no more.
constexpr auto kRequestBudget = std::chrono::milliseconds(400);

// Host pids by their innermost namespace pid, for processes that live in a
// nested pid namespace (a sandbox): what a client whose declared pid does
// not check out is searched for with. Building it reads every process's
// status, so it is kept while /proc lists the same processes: a process's
// pid namespaces are fixed when it is made, so the index can only miss a
// process made since, and a new process (a reused pid too: its folder
// gets a new inode) changes the listing. A process that ended stays in the
// index until the listing changes, which is harmless: each candidate's
// executable is still read, and fails for it. What a candidate runs can
// change by exec without changing the listing, and is read anew per survey
// (the process facts); so is the declared pid's own executable. So a
// client that does not check out costs one listing of /proc per survey
// while nothing was made, not a read of every process.
class SandboxIndex {
public:
    const std::unordered_multimap<int, int>& current() {
        std::vector<ProcEntry> listing = procListing();
        if (!built_ || listing.empty() || listing != listing_) {
            byInnermostPid_.clear();
            for (const ProcEntry& entry : listing) {
                const std::vector<int> chain = procNamespacePids(entry.pid);
                if (chain.size() > 1) byInnermostPid_.emplace(chain.back(), entry.pid);
            }
            ++scans_;
            listing_ = std::move(listing);
            built_ = !listing_.empty();
        }
        return byInnermostPid_;
    }
    long scans() const { return scans_; }

private:
    bool built_ = false;
    std::vector<ProcEntry> listing_;
    std::unordered_multimap<int, int> byInnermostPid_;
    long scans_ = 0;
};

// The process table seen through /proc, for one survey. The sandbox index
// is consulted on first use only, since most clients check out by their
// declared pid directly; with no kept index (the tests' reference read) it
// is built afresh.
class SystemProcesses : public ProcessTable {
public:
    explicit SystemProcesses(SandboxIndex* kept = nullptr) : kept_(kept) {}

    std::string executableName(int pid) const override { return procExecutableName(pid); }

    std::vector<int> sandboxedPids(int nsPid) const override {
        if (!index_) index_ = &(kept_ ? *kept_ : own_).current();
        std::vector<int> pids;
        const auto [first, last] = index_->equal_range(nsPid);
        for (auto it = first; it != last; ++it) pids.push_back(it->second);
        return pids;
    }

private:
    SandboxIndex* kept_;
    mutable SandboxIndex own_;
    mutable const std::unordered_multimap<int, int>* index_ = nullptr;
};

struct ProcessObject {
    AudioObjectID id;
    AudioProcess process;
};

class PulseLayer {
public:
    PulseLayer() : copy_(connection_) {
        connection_.setBeforeDrop([](void* copy) { static_cast<PulseLiveCopy*>(copy)->forget(); }, &copy_);
    }
    // The context goes while the copy its callbacks point into is still here.
    ~PulseLayer() {
        const PulseConnection::Lock hold(connection_);
        connection_.drop();
    }
    PulseLayer(const PulseLayer&) = delete;
    PulseLayer& operator=(const PulseLayer&) = delete;

    // Gathers a fresh list; on failure the list is gone, so that the object
    // reads that follow fail too.
    bool refresh() {
        objects_.clear();
        haveList_ = false;
        // A survey starts: process names read before it are read again.
        procSurveyBegins();
        const auto deadline = SteadyClock::now() + kRequestBudget;
        bool hidden = false;
        {
            const PulseConnection::Lock hold(connection_);
            const bool hadConnection = connection_.context() != nullptr;
            // While the barrier is out, the executables of the processes the
            // kept lists name are read for this survey: with the copy
            // unchanged they are the ones asked for below, and the wait costs
            // them nothing. Only processes already held are read (one that
            // ended has been let go): with no lists kept yet nothing is read,
            // and a server whose processes are hidden declares pids of
            // another namespace, which a process held here shares only by
            // chance (one read spent).
            const auto readAhead = [this] {
                for (const PulseClient& client : lists_.clients) {
                    if (const std::optional<int> pid = pidToVerify(client.properties)) {
                        procReadExecutableAhead(*pid);
                        ++executablesReadAhead_;
                    }
                }
            };
            bool current = connection_.connect(deadline) && copy_.proveCurrent(deadline, readAhead);
            // The kept connection was found dead (the server restarted since
            // the last request): one fresh try within the same budget. With
            // no connection to begin with, the first try was already fresh.
            if (!current && hadConnection && connection_.dropIfDead())
                current = connection_.connect(deadline) && copy_.proveCurrent(deadline);
            if (!current) return false;
            // The lists of an unchanged copy are the ones already made.
            if (!listsKept_ || listsGeneration_ != copy_.generation()) {
                lists_ = copy_.lists();
                listsGeneration_ = copy_.generation();
                listsKept_ = true;
            }
            hidden = connection_.serverProcesses(deadline) == ServerProcesses::hidden;
        }
        // The processes are looked up with the loop free to go on; from a
        // sandbox of our own, only the declarations are there to go by.
        const SystemProcesses system(&sandboxes_);
        std::vector<AudioProcess> found =
            audioProcesses(lists_.clients, lists_.streams, system, hidden ? &standIns_ : nullptr);
        declareStandIns(found);
        std::vector<int> pids;
        for (const AudioProcess& process : found) pids.push_back(process.pid);
        const std::vector<std::uint32_t> ids = ids_.assign(pids);
        for (std::size_t i = 0; i < found.size(); ++i) objects_.push_back({ids[i], std::move(found[i])});
        haveList_ = true;
        return true;
    }

    // For tests: the processes a full read gives now, on the kept
    // connection, leaving the live copy as it is.
    std::optional<std::vector<AudioProcess>> fullRead() {
        const auto deadline = SteadyClock::now() + kRequestBudget;
        std::optional<PulseLists> lists;
        bool hidden = false;
        {
            const PulseConnection::Lock hold(connection_);
            if (!connection_.connect(deadline)) return std::nullopt;
            lists = copy_.fullRead(deadline);
            hidden = connection_.serverProcesses(deadline) == ServerProcesses::hidden;
        }
        if (!lists) return std::nullopt;
        const SystemProcesses system;
        StandInPids standIns = standIns_;  // the survey's stand-ins, left as they are
        return audioProcesses(lists->clients, lists->streams, system, hidden ? &standIns : nullptr);
    }

    PulseCopyCounts copyCounts() {
        const PulseConnection::Lock hold(connection_);
        return {copy_.fullReads(), copy_.updates(), copy_.barrierTrips(), executablesReadAhead_};
    }

    void injectTestEvent(PulseLiveCopy::TestEvent when) {
        const PulseConnection::Lock hold(connection_);
        copy_.injectTestEvent(when);
    }

    long sandboxScans() const { return sandboxes_.scans(); }

    long contextsMade() {
        const PulseConnection::Lock hold(connection_);
        return connection_.contextsMade();
    }

    bool haveList() const { return haveList_; }
    const std::vector<ProcessObject>& objects() const { return objects_; }

    const AudioProcess* find(AudioObjectID id) const {
        for (const ProcessObject& object : objects_)
            if (object.id == id) return &object.process;
        return nullptr;
    }

private:
    PulseConnection connection_;
    PulseLiveCopy copy_;
    AudioObjectIds ids_;
    StandInPids standIns_;
    SandboxIndex sandboxes_;
    PulseLists lists_;  // the copy's lists as of listsGeneration_
    std::uint64_t listsGeneration_ = 0;
    bool listsKept_ = false;
    long executablesReadAhead_ = 0;
    std::vector<ProcessObject> objects_;
    bool haveList_ = false;
};

// The layer keeps its connection, like the system's audio service would,
// for the life of the process.
PulseLayer& layer() {
    static PulseLayer instance;
    return instance;
}

std::mutex& layerLock() {
    static std::mutex lock;
    return lock;
}

bool validAddress(const AudioObjectPropertyAddress* address) {
    return address && address->mScope == kAudioObjectPropertyScopeGlobal &&
           address->mElement == kAudioObjectPropertyElementMain;
}

template <class T>
OSStatus writeValue(const T& value, UInt32* ioDataSize, void* outData) {
    if (*ioDataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof(T));
    *ioDataSize = sizeof(T);
    return noErr;
}

}  // namespace

}  // namespace pulse

// The Core Audio calls and the layer's test hooks, at global scope as they
// are declared, over the layer above.
using namespace pulse;

long pulseContextsMade() {
    const std::lock_guard<std::mutex> hold(layerLock());
    return layer().contextsMade();
}

std::optional<std::vector<AudioProcess>> pulseFullRead() {
    const std::lock_guard<std::mutex> hold(layerLock());
    return layer().fullRead();
}

std::optional<std::vector<AudioProcess>> pulseSurvey() {
    const std::lock_guard<std::mutex> hold(layerLock());
    PulseLayer& pulse = layer();
    if (!pulse.refresh()) return std::nullopt;
    std::vector<AudioProcess> processes;
    for (const ProcessObject& object : pulse.objects()) processes.push_back(object.process);
    return processes;
}

std::optional<std::vector<AudioProcess>> pulseSurveyWithEvent(PulseTestEvent when) {
    {
        const std::lock_guard<std::mutex> hold(layerLock());
        layer().injectTestEvent(when == PulseTestEvent::BeforeBarrier ? PulseLiveCopy::TestEvent::BeforeBarrier
                                                                      : PulseLiveCopy::TestEvent::DuringBarrier);
    }
    return pulseSurvey();
}

long pulseSandboxScans() {
    const std::lock_guard<std::mutex> hold(layerLock());
    return layer().sandboxScans();
}

PulseCopyCounts pulseCopyCounts() {
    const std::lock_guard<std::mutex> hold(layerLock());
    return layer().copyCounts();
}

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                   UInt32, const void*, UInt32* outDataSize) {
    if (!outDataSize || !validAddress(address)) return kAudioHardwareUnknownPropertyError;
    const std::lock_guard<std::mutex> hold(layerLock());
    PulseLayer& pulse = layer();
    if (objectID == kAudioObjectSystemObject) {
        if (address->mSelector != kAudioHardwarePropertyProcessObjectList) return kAudioHardwareUnknownPropertyError;
        // Each size query is the start of a survey: it asks the server anew.
        if (!pulse.refresh()) return kAudioHardwareNotRunningError;
        *outDataSize = static_cast<UInt32>(pulse.objects().size() * sizeof(AudioObjectID));
        return noErr;
    }
    if (!pulse.find(objectID)) return kAudioHardwareBadObjectError;
    switch (address->mSelector) {
        case kAudioProcessPropertyIsRunningInput: *outDataSize = sizeof(UInt32); return noErr;
        case kAudioProcessPropertyPID: *outDataSize = sizeof(pid_t); return noErr;
        case kAudioProcessPropertyBundleID: *outDataSize = sizeof(CFStringRef); return noErr;
        default: return kAudioHardwareUnknownPropertyError;
    }
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                               UInt32, const void*, UInt32* ioDataSize, void* outData) {
    if (!ioDataSize || !outData || !validAddress(address)) return kAudioHardwareUnknownPropertyError;
    const std::lock_guard<std::mutex> hold(layerLock());
    const PulseLayer& pulse = layer();
    if (objectID == kAudioObjectSystemObject) {
        if (address->mSelector != kAudioHardwarePropertyProcessObjectList) return kAudioHardwareUnknownPropertyError;
        if (!pulse.haveList()) return kAudioHardwareNotRunningError;
        // The latest list, cut to what the caller offered room for.
        const std::size_t room = *ioDataSize / sizeof(AudioObjectID);
        const std::size_t count = std::min(room, pulse.objects().size());
        auto* ids = static_cast<AudioObjectID*>(outData);
        for (std::size_t i = 0; i < count; ++i) ids[i] = pulse.objects()[i].id;
        *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
        return noErr;
    }
    const AudioProcess* process = pulse.find(objectID);
    if (!process) return kAudioHardwareBadObjectError;
    switch (address->mSelector) {
        case kAudioProcessPropertyIsRunningInput:
            return writeValue<UInt32>(process->capturing ? 1 : 0, ioDataSize, outData);
        case kAudioProcessPropertyPID: return writeValue<pid_t>(process->pid, ioDataSize, outData);
        case kAudioProcessPropertyBundleID: {
            if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
            CFStringRef text = nullptr;
            if (!process->applicationId.empty()) {
                // Handed over under the Create rule: the caller releases it.
                text = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(process->applicationId.data()),
                                               static_cast<CFIndex>(process->applicationId.size()),
                                               kCFStringEncodingUTF8, false);
            }
            return writeValue(text, ioDataSize, outData);
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}
