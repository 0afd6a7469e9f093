// What is known about processes, kept while it provably cannot have
// changed. A process is held by a pidfd, which tells when it ends, so a pid
// that is reused later is never taken for the process it named before. Its
// parent is kept while that parent lives (a process is adopted only when
// its parent ends). Its executable can change with no event (exec keeps the
// pid), so the name is read again once per survey: the audio layer starts
// a survey at each request, and a name is never older than that request or
// kSurveyWindow.
//
// Every handle sits in one epoll set, and one wait on it with no timeout
// tells which of them ended: a survey begins with that wait, and what it
// finds alive is answered for the rest of the survey with no further
// system call, as the state at the survey's start (the audio layer's
// barrier follows it). Outside a survey each call waits first.
// Handles are what a host running for days would pile up: that wait closes
// those of every process that has ended, and never more are held than a
// small share of the descriptor limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "file_descriptor.h"

namespace proc {

class ProcessFacts {
public:
    ProcessFacts();
    // Names are reused for this long after a survey starts at most; with
    // no survey under way every call reads anew.
    static constexpr std::chrono::milliseconds kSurveyWindow{400};
    // More processes than this and the least recently used facts go (a
    // survey names a few dozen); fewer still under a low descriptor limit.
    static constexpr std::size_t kMostProcesses = 256;
    // The share of the soft descriptor limit handles may take at most:
    // the rest is the other services' and the libraries'.
    static constexpr std::size_t kLimitShare = 8;

    // A new request: names read before it are read again, and the handles
    // of processes that have ended are closed (one wait for all of them).
    void surveyBegins();
    // The executable path (without the kernel's " (deleted)" mark); empty
    // when unknown.
    std::string executablePath(int pid);
    // Reads the executable path of a process already held, for this
    // survey, before anyone asks; one not held is left alone (no handle is
    // opened for what may never be asked).
    void readPathAhead(int pid);
    // The parent's pid; nothing when unknown.
    std::optional<int> parentPid(int pid);

    // Reads of /proc and pidfds opened so far, for tests and figures.
    struct Counts {
        long pathReads = 0;
        long parentReads = 0;
        long opens = 0;
        long checks = 0;  // waits on the set of handles
    };
    Counts counts() const;
    // Processes held by a handle now.
    std::size_t held() const;

private:
    struct Known {
        FileDescriptor handle;  // invalid when none could be had: nothing is kept then
        std::uint64_t serial = 0;
        std::uint64_t lastUse = 0;  // which look-up last wanted it, for eviction
        std::string path;
        std::uint64_t pathSurvey = 0;  // the survey the path was read in; 0 for none
        std::optional<int> parent;
        std::uint64_t parentSerial = 0;  // the parent's entry the parent pid was checked against
    };

    Known* lookUp(int pid, int keep = 0);
    bool watch(int pid, std::uint64_t serial, const FileDescriptor& handle);
    void forget(std::map<int, Known>::iterator entry);
    void forgetEnded();
    void checkOutsideSurvey();
    std::size_t mostHandles() const;
    bool inSurvey() const;
    bool parentLives(const Known& known);

    mutable std::mutex lock_;
    FileDescriptor watch_;  // the epoll set of every handle; none, nothing is kept
    std::map<int, Known> known_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t nextUse_ = 1;
    bool pidfdsWork_ = true;    // false once the kernel said it has none
    std::uint64_t survey_ = 0;  // none begun yet: nothing is reused
    std::chrono::steady_clock::time_point surveyStart_ = std::chrono::steady_clock::now();
    Counts counts_;
};

// The process-wide facts over /proc.
ProcessFacts& systemProcessFacts();

}  // namespace proc
