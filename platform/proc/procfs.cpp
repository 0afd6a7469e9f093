// Process information from /proc.
#include "procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <libproc.h>

#include "bounded_file.h"
#include "proc_parsers.h"
#include "process_facts.h"
#include "utf8_text.h"

std::string procExecutableLink(int pid) {
    if (pid <= 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(PROC_PIDPATHINFO_MAXSIZE, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::string procExecutablePath(int pid) { return proc::systemProcessFacts().executablePath(pid); }

void procReadExecutableAhead(int pid) { proc::systemProcessFacts().readPathAhead(pid); }

void procSurveyBegins() { proc::systemProcessFacts().surveyBegins(); }

std::string procExecutableName(int pid) {
    const std::string path = procExecutablePath(pid);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string procProcessName(int pid) {
    std::string name = procExecutableName(pid);
    if (name.empty() && pid > 0) {
        name = readKernelFile("/proc/" + std::to_string(pid) + "/comm", 4096).value_or("");
        while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    return toValidUtf8(name);
}

std::vector<int> procNamespacePids(int pid) {
    if (pid <= 0) return {};
    return proc::parseNamespacePids(readKernelFile("/proc/" + std::to_string(pid) + "/status", 1u << 20).value_or(""));
}

std::vector<ProcEntry> procListing() {
    std::vector<ProcEntry> entries;
    DIR* directory = ::opendir("/proc");
    if (!directory) return entries;
    while (const dirent* entry = ::readdir(directory)) {
        int pid = 0;
        if (proc::parsePositivePid(entry->d_name, pid))
            entries.push_back({pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
    ::closedir(directory);
    return entries;
}

std::vector<int> procAllPids() {
    std::vector<int> pids;
    for (const ProcEntry& entry : procListing()) pids.push_back(entry.pid);
    return pids;
}
