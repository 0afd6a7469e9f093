// Process information from /proc.
#include <libproc.h>

#include "declared_processes.h"
#include "proc_parsers.h"
#include "process_facts.h"
#include "procfs.h"

#include "bounded_file.h"
#include "file_descriptor.h"
#include "utf8_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

static_assert(sizeof(proc_bsdinfo) == 136, "the kernel record is 136 bytes");
static_assert(offsetof(proc_bsdinfo, pbi_ppid) == 16, "the parent pid follows four 32-bit fields");

std::string procExecutableLink(int pid) {
    if (pid <= 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(PROC_PIDPATHINFO_MAXSIZE, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::string procExecutablePath(int pid) { return systemProcessFacts().executablePath(pid); }

void procSurveyBegins() { systemProcessFacts().surveyBegins(); }

std::string stripDeletedSuffix(std::string path) {
    // The kernel marks an executable whose file was removed or replaced.
    static const char suffix[] = " (deleted)";
    constexpr std::size_t length = sizeof suffix - 1;
    if (path.size() > length && path.compare(path.size() - length, length, suffix) == 0)
        path.resize(path.size() - length);
    return path;
}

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

std::optional<ProcStat> parseProcStat(std::string_view text) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
    // the fields start after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    auto field = [&rest]() -> std::string_view {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return {};
        const std::size_t end = rest.find(' ', begin);
        std::string_view word =
            rest.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        return word;
    };
    ProcStat stat{};
    const std::string_view state = field();
    const std::string_view ppid = field();
    if (state.size() != 1 || ppid.empty() || ppid.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : ppid) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    stat.ppid = static_cast<std::uint32_t>(value);
    return stat;
}

extern "C" int proc_pidpath(int pid, void* buffer, uint32_t bufferSize) {
    if (!buffer || bufferSize < 1024 || bufferSize > PROC_PIDPATHINFO_MAXSIZE) {
        errno = EINVAL;
        return 0;
    }
    // A stand-in answers from its declaration alone, never from /proc.
    const std::string path = isStandInPid(pid) ? procDeclaredName(pid).value_or("") : procExecutablePath(pid);
    if (path.empty() || path.size() >= bufferSize) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int bufferSize) {
    if (flavor != PROC_PIDTBSDINFO || !buffer || bufferSize < static_cast<int>(sizeof(proc_bsdinfo)) || pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    // A stand-in's parent is not declared: it stays unknown.
    const std::optional<int> parent = isStandInPid(pid) ? std::nullopt : systemProcessFacts().parentPid(pid);
    if (!parent) {
        errno = ESRCH;
        return 0;
    }
    proc_bsdinfo info{};
    info.pbi_pid = static_cast<uint32_t>(pid);
    info.pbi_ppid = static_cast<uint32_t>(*parent);
    std::memcpy(buffer, &info, sizeof info);
    return static_cast<int>(sizeof info);
}

namespace {

// A decimal pid of at most ten digits that fits in an int and is positive.
bool parsePositivePid(std::string_view text, int& pid) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 0x7FFFFFFFu) return false;
    pid = static_cast<int>(value);
    return true;
}

}  // namespace

std::vector<int> parseNamespacePids(std::string_view statusText) {
    std::vector<int> pids;
    std::size_t start = 0;
    while (start < statusText.size()) {
        std::size_t end = statusText.find('\n', start);
        if (end == std::string_view::npos) end = statusText.size();
        std::string_view line = statusText.substr(start, end - start);
        start = end + 1;
        static constexpr std::string_view key = "NSpid:";
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty()) {
            const std::size_t begin = line.find_first_not_of(" \t");
            if (begin == std::string_view::npos) break;
            line.remove_prefix(begin);
            const std::size_t stop = std::min(line.find_first_of(" \t"), line.size());
            int pid = 0;
            if (!parsePositivePid(line.substr(0, stop), pid)) return {};
            pids.push_back(pid);
            line.remove_prefix(stop);
        }
        return pids;
    }
    return {};
}

std::vector<int> procNamespacePids(int pid) {
    if (pid <= 0) return {};
    return parseNamespacePids(readKernelFile("/proc/" + std::to_string(pid) + "/status", 1u << 20).value_or(""));
}

std::vector<ProcEntry> procListing() {
    std::vector<ProcEntry> entries;
    DIR* directory = ::opendir("/proc");
    if (!directory) return entries;
    while (const dirent* entry = ::readdir(directory)) {
        int pid = 0;
        if (parsePositivePid(entry->d_name, pid)) entries.push_back({pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
    ::closedir(directory);
    return entries;
}

std::vector<int> procAllPids() {
    std::vector<int> pids;
    for (const ProcEntry& entry : procListing()) pids.push_back(entry.pid);
    return pids;
}
