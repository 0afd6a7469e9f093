// The process calls of libproc, from /proc (procfs.h) and what clients
// declare (declared_processes.h).
#include <libproc.h>

#include "declared_processes.h"
#include "process_facts.h"
#include "procfs.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

static_assert(sizeof(proc_bsdinfo) == 136, "the kernel record is 136 bytes");
static_assert(offsetof(proc_bsdinfo, pbi_ppid) == 16, "the parent pid follows four 32-bit fields");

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
    const std::optional<int> parent = isStandInPid(pid) ? std::nullopt : proc::systemProcessFacts().parentPid(pid);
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
