#include "process_facts.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bounded_file.h"
#include "proc_parsers.h"
#include "procfs.h"

namespace proc {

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

std::optional<int> readParentPid(int pid) {
    const auto stat = parseProcStat(readKernelFile("/proc/" + std::to_string(pid) + "/stat", 1u << 20).value_or(""));
    if (!stat || stat->ppid > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<int>(stat->ppid);
}

// What a handle's readiness is filed under in the set: its pid and its
// entry's serial, so that a later holder of the pid is never taken for it.
std::uint64_t keyOf(int pid, std::uint64_t serial) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) | static_cast<std::uint32_t>(serial);
}

// The set every handle sits in; invalid when no descriptor could be had.
FileDescriptor newWatch() { return FileDescriptor(::epoll_create1(EPOLL_CLOEXEC)); }

}  // namespace

// Made with the facts, so that the set is not what takes a descriptor a
// low limit leaves to the handles.
ProcessFacts::ProcessFacts() : watch_(newWatch()) {}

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

// One wait on the set, with no timeout: a pidfd reads as ready once its
// process has ended, and stays so until closed, so whatever pid is asked
// next, a process that ended costs no descriptor past the wait that finds
// it. A failed wait leaves nothing trusted.
void ProcessFacts::forgetEnded() {
    if (known_.empty()) return;
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    for (;;) {
        int ready;
        do {
            ++counts_.checks;
            ready = ::epoll_wait(watch_.get(), events, kBatch, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            known_.clear();
            watch_ = newWatch();
            return;
        }
        bool erased = false;
        for (int i = 0; i < ready; ++i) {
            const int pid = static_cast<int>(events[i].data.u64 >> 32);
            const auto found = known_.find(pid);
            if (found != known_.end() && keyOf(pid, found->second.serial) == events[i].data.u64) {
                forget(found);
                erased = true;
            }
        }
        if (ready < kBatch || !erased) return;
    }
}

// Taken out of the set before it is closed: closing alone leaves it there
// while a copy of the descriptor lives (a child forked meanwhile), still
// ready, under a key a later entry could have.
void ProcessFacts::forget(std::map<int, Known>::iterator entry) {
    ::epoll_ctl(watch_.get(), EPOLL_CTL_DEL, entry->second.handle.get(), nullptr);
    known_.erase(entry);
}

// Outside a survey nothing is answered from an earlier wait: each call
// makes its own.
void ProcessFacts::checkOutsideSurvey() {
    if (!inSurvey()) forgetEnded();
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

bool ProcessFacts::inSurvey() const {
    return survey_ != 0 && std::chrono::steady_clock::now() - surveyStart_ < kSurveyWindow;
}

// A new handle in the set; without the set (no descriptor could be had for
// it) nothing is kept, since no end could be learned.
bool ProcessFacts::watch(int pid, std::uint64_t serial, const FileDescriptor& handle) {
    if (!watch_.valid()) watch_ = newWatch();
    if (!watch_.valid()) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = keyOf(pid, serial);
    return ::epoll_ctl(watch_.get(), EPOLL_CTL_ADD, handle.get(), &event) == 0;
}

// The entry of the process that had this pid at the last wait, made when
// there is none; nothing when no handle can be had (no such process, no
// descriptors, no room), and then nothing is kept about it. The entry of
// `keep` is not evicted to make room: the caller is still working on it.
ProcessFacts::Known* ProcessFacts::lookUp(int pid, int keep) {
    auto found = known_.find(pid);
    if (found != known_.end()) {
        found->second.lastUse = nextUse_++;
        return &found->second;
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
        forget(leastUsed);
    }
    if (known_.size() >= most) return nullptr;
    FileDescriptor handle = openProcess(pid);
    ++counts_.opens;
    if (!handle.valid()) {
        if (errno == ENOSYS) pidfdsWork_ = false;
        return nullptr;
    }
    const std::uint64_t serial = nextSerial_++;
    if (!watch(pid, serial, handle)) return nullptr;
    Known& known = known_[pid];
    known.handle = std::move(handle);
    known.serial = serial;
    known.lastUse = nextUse_++;
    return &known;
}

// A read answers for whoever has the pid as it is made, like a read with
// nothing kept, and is answered again for the rest of the survey: the
// survey's next wait, or the next survey's first, finds the handle's
// process ended if it ended, and the name is read afresh in each survey.
std::string ProcessFacts::executablePath(int pid) {
    if (pid <= 0) return {};
    const std::lock_guard<std::mutex> hold(lock_);
    checkOutsideSurvey();
    Known* known = lookUp(pid);
    if (known && known->pathSurvey == survey_ && inSurvey()) return known->path;
    ++counts_.pathReads;
    std::string path = stripDeletedSuffix(procExecutableLink(pid));
    if (known) {
        known->path = path;
        known->pathSurvey = survey_;
    }
    return path;
}

void ProcessFacts::readPathAhead(int pid) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = known_.find(pid);
    if (found == known_.end() || !inSurvey() || found->second.pathSurvey == survey_) return;
    ++counts_.pathReads;
    found->second.path = stripDeletedSuffix(procExecutableLink(pid));
    found->second.pathSurvey = survey_;
}

// Both still held since the parent pid was checked against the parent's
// entry: alive at the last wait, so the pid is still its parent's.
bool ProcessFacts::parentLives(const Known& known) {
    if (!known.parent) return false;
    if (*known.parent <= 1) return true;  // init never ends; the kernel's own tasks have 0
    const auto parent = known_.find(*known.parent);
    if (parent == known_.end() || parent->second.serial != known.parentSerial) return false;
    parent->second.lastUse = nextUse_++;
    return true;
}

std::optional<int> ProcessFacts::parentPid(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::lock_guard<std::mutex> hold(lock_);
    checkOutsideSurvey();
    Known* known = lookUp(pid);
    if (!known) {
        ++counts_.parentReads;
        return readParentPid(pid);
    }
    if (parentLives(*known)) return known->parent;
    ++counts_.parentReads;
    const std::optional<int> parent = readParentPid(pid);
    if (!parent) return std::nullopt;
    // A wait after the reads: the child alive then was alive at them, so
    // the pid read was its own.
    const auto gone = [this, pid] {
        forgetEnded();
        return known_.find(pid) == known_.end();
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

}  // namespace proc
