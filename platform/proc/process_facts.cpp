#include "process_facts.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "bounded_file.h"
#include "procfs.h"

namespace {

// A handle on the process that has this pid now; invalid when none.
FileDescriptor openProcess(int pid) {
#ifdef SYS_pidfd_open
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return FileDescriptor();
#endif
}

// Whether the process behind the handle has ended: a pidfd reads as ready
// once it has.
bool ended(const FileDescriptor& handle) {
    pollfd entry{handle.get(), POLLIN, 0};
    int ready;
    do ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready != 0;
}

std::optional<int> readParentPid(int pid) {
    const auto stat = parseProcStat(readKernelFile("/proc/" + std::to_string(pid) + "/stat", 1u << 20).value_or(""));
    if (!stat || stat->ppid > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<int>(stat->ppid);
}

}  // namespace

void ProcessFacts::surveyBegins() {
    const std::lock_guard<std::mutex> hold(lock_);
    ++survey_;
    surveyStart_ = std::chrono::steady_clock::now();
    forgetEnded();
}

std::size_t ProcessFacts::held() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return known_.size();
}

// One poll over every handle: whatever pid is asked next, a process that
// ended costs no descriptor past the survey that finds it ended.
void ProcessFacts::forgetEnded() {
    if (known_.empty()) return;
    std::vector<pollfd> entries;
    entries.reserve(known_.size());
    for (const auto& [pid, known] : known_) entries.push_back({known.handle.get(), POLLIN, 0});
    int ready;
    do ready = ::poll(entries.data(), entries.size(), 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    auto entry = entries.begin();
    for (auto it = known_.begin(); it != known_.end(); ++entry) {
        if (entry->revents != 0)
            it = known_.erase(it);
        else
            ++it;
    }
}

// Well below the soft limit, read at each open: a host may lower it while
// the probe runs.
std::size_t ProcessFacts::mostHandles() const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostProcesses;
    return std::min<std::size_t>(kMostProcesses, static_cast<std::size_t>(limit.rlim_cur / kLimitShare));
}

ProcessFacts::Counts ProcessFacts::counts() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

bool ProcessFacts::surveyCurrent(const Known& known) const {
    return survey_ != 0 && known.pathSurvey == survey_ &&
           std::chrono::steady_clock::now() - surveyStart_ < kSurveyWindow;
}

// The entry of the process that has this pid now, made when there is none;
// nothing when no handle can be had (no such process, no descriptors, no
// room), and then nothing is kept about it. The entry of `keep` is not
// evicted to make room: the caller is still working on it.
ProcessFacts::Known* ProcessFacts::lookUp(int pid, int keep, bool check) {
    auto found = known_.find(pid);
    if (found != known_.end()) {
        // An entry whose process ended says nothing about whoever has the pid
        // now; unchecked, the caller checks the handle after its read.
        if (!check || !ended(found->second.handle)) {
            found->second.lastUse = nextUse_++;
            return &found->second;
        }
        known_.erase(found);
    }
    // Without pidfds (a kernel before 5.3, or valgrind) nothing is kept:
    // every fact is read afresh.
    if (!pidfdsWork_) return nullptr;
    // Room is made before opening, so the handle never takes the last
    // descriptors a limit leaves.
    const std::size_t most = mostHandles();
    if (known_.size() >= most) forgetEnded();
    while (!known_.empty() && known_.size() >= most) {
        auto leastUsed = known_.end();
        for (auto it = known_.begin(); it != known_.end(); ++it)
            if (it->first != keep && (leastUsed == known_.end() || it->second.lastUse < leastUsed->second.lastUse))
                leastUsed = it;
        if (leastUsed == known_.end()) break;
        known_.erase(leastUsed);
    }
    if (known_.size() >= most) return nullptr;
    FileDescriptor handle = openProcess(pid);
    ++counts_.opens;
    if (!handle.valid()) {
        if (errno == ENOSYS) pidfdsWork_ = false;
        return nullptr;
    }
    Known& known = known_[pid];
    known.handle = std::move(handle);
    known.serial = nextSerial_++;
    known.lastUse = nextUse_++;
    return &known;
}

// A read answers for whoever has the pid as it is made, like a read with
// nothing kept; it is kept for the process the handle holds, and a kept
// name is answered only after the handle shows that process still alive:
// alive then, it was alive at the read too, so the pid was still its own.
// So a name costs one check of the handle when answered from what this
// survey read, and none when read.
std::string ProcessFacts::executablePath(int pid) {
    if (pid <= 0) return {};
    const std::lock_guard<std::mutex> hold(lock_);
    Known* known = lookUp(pid, 0, false);
    if (known && surveyCurrent(*known)) {
        if (!ended(known->handle)) return known->path;
        // Ended: whoever has the pid now is asked about instead.
        known_.erase(pid);
        known = lookUp(pid, 0, false);
    }
    ++counts_.pathReads;
    std::string path = stripDeletedSuffix(procExecutableLink(pid));
    if (known) {
        known->path = path;
        known->pathSurvey = survey_;
    }
    return path;
}

// The parent kept for a held process, when both it and the parent (whose
// entry the parent pid was checked against) are still alive: one poll of
// the two handles. Ended entries go.
std::optional<int> ProcessFacts::keptParent(int pid) {
    const auto child = known_.find(pid);
    if (child == known_.end() || !child->second.parent) return std::nullopt;
    const int parentPid = *child->second.parent;
    pollfd entries[2] = {{child->second.handle.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    auto parent = known_.end();
    if (parentPid > 1) {  // init never ends; the kernel's own tasks have 0
        parent = known_.find(parentPid);
        if (parent == known_.end() || parent->second.serial != child->second.parentSerial) return std::nullopt;
        entries[1].fd = parent->second.handle.get();
    }
    int ready;
    do ready = ::poll(entries, parentPid > 1 ? 2 : 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        child->second.lastUse = nextUse_++;
        if (parent != known_.end()) parent->second.lastUse = nextUse_++;
        return parentPid;
    }
    if (entries[0].revents != 0 || ready < 0) known_.erase(child);
    if (entries[1].revents != 0) known_.erase(parent);
    return std::nullopt;
}

bool ProcessFacts::parentLives(const Known& known) {
    if (!known.parent) return false;
    if (*known.parent <= 1) return true;  // init never ends; the kernel's own tasks have 0
    const auto parent = known_.find(*known.parent);
    if (parent == known_.end() || parent->second.serial != known.parentSerial) return false;
    if (!ended(parent->second.handle)) return true;
    known_.erase(parent);
    return false;
}

std::optional<int> ProcessFacts::parentPid(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::lock_guard<std::mutex> hold(lock_);
    if (const std::optional<int> kept = keptParent(pid)) return kept;
    Known* known = lookUp(pid);
    if (!known) {
        ++counts_.parentReads;
        return readParentPid(pid);
    }
    if (parentLives(*known)) return known->parent;
    ++counts_.parentReads;
    const std::optional<int> parent = readParentPid(pid);
    if (!parent) return std::nullopt;
    const auto gone = [this, pid] {
        const auto found = known_.find(pid);
        if (found == known_.end()) return true;
        if (!ended(found->second.handle)) return false;
        known_.erase(found);
        return true;
    };
    std::uint64_t parentSerial = 0;
    if (*parent > 1) {
        // The parent is held before the child's parent is read again: if it
        // is still the same pid then, the handle is on the real parent (a
        // process is adopted only when its parent ends, and a pid is not
        // reused while that process has it).
        const Known* held = lookUp(*parent, pid);
        if (!held) return gone() ? std::nullopt : parent;
        parentSerial = held->serial;
        ++counts_.parentReads;
        const std::optional<int> again = readParentPid(pid);
        if (again != parent) return gone() ? std::nullopt : again;
    }
    if (gone()) return std::nullopt;
    known = &known_.at(pid);
    known->parent = parent;
    known->parentSerial = parentSerial;
    return parent;
}

ProcessFacts& systemProcessFacts() {
    static ProcessFacts facts;
    return facts;
}
