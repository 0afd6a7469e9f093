// Stand-in for the process-information library: executable path and kernel
// information of a process, by pid.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROC_PIDPATHINFO_MAXSIZE 4096
#define PROC_PIDTBSDINFO 3

// The first five fields as the kernel lays them out; the rest of the
// 136-byte record is not read by the probe.
struct alignas(8) proc_bsdinfo {
    uint32_t pbi_flags;
    uint32_t pbi_status;
    uint32_t pbi_xstatus;
    uint32_t pbi_pid;
    uint32_t pbi_ppid;
    unsigned char pbi_unused[116];
};

// Length of the zero-terminated path written to buffer; 0 or less on failure.
int proc_pidpath(int pid, void* buffer, uint32_t bufferSize);
// Bytes written to buffer; 0 or less on failure.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int bufferSize);

#ifdef __cplusplus
}
#endif
