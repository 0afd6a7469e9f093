// /proc reading shared by the process-information calls and the audio
// layer, which checks the pids that clients declare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The path of the process's executable, without the kernel's " (deleted)"
// mark; empty when it cannot be read. Read once per survey (see
// process_facts.h).
std::string procExecutablePath(int pid);
// The /proc/PID/exe link as it is now, read every time.
std::string procExecutableLink(int pid);

// Reads the path of a process held since an earlier survey for this one,
// ahead of its asking (while a wait elsewhere leaves the time free); a
// process not held is left alone.
void procReadExecutableAhead(int pid);

// A new request starts: what can change without any event (a process's
// executable) is read again from now on.
void procSurveyBegins();

// The file name of the process's executable, as the kernel has it (not
// checked for UTF-8); empty when it cannot be read.
std::string procExecutableName(int pid);

// A name for a local process, as valid UTF-8: its executable's file name,
// else the kernel's short name for it (readable for every user's
// processes); empty when the process is gone.
std::string procProcessName(int pid);

// The pids of the process in its nested pid namespaces, from the NSpid line
// of /proc/PID/status: the first is the pid seen here, the last the pid
// inside the innermost namespace. Empty when the line is missing or malformed.
std::vector<int> procNamespacePids(int pid);

// Every pid listed in /proc, in no particular order.
std::vector<int> procAllPids();

// One entry of /proc's listing: a pid and the inode number the listing
// gives its folder. A process's folder gets a new inode when the process
// is new, so a process made since an earlier listing, one with a reused pid
// included, shows as a pair that listing did not have.
struct ProcEntry {
    int pid;
    std::uint64_t inode;
    friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};
// /proc's listing in its own order (ascending pids); empty when /proc
// cannot be read.
std::vector<ProcEntry> procListing();
