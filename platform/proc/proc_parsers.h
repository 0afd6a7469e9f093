// The pure readers of /proc's texts, for this service and its tests: any
// bytes in, a bounded answer out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// The path without the kernel's " (deleted)" mark, which it appends to the
// link of an executable removed since it was started.
std::string stripDeletedSuffix(std::string path);

struct ProcStat {
    std::uint32_t ppid;
};

// The fields of /proc/PID/stat that we use; nothing when malformed.
std::optional<ProcStat> parseProcStat(std::string_view text);

// A decimal pid of at most ten digits that fits in an int and is positive.
bool parsePositivePid(std::string_view text, int& pid);

// The NSpid line of a /proc/PID/status text (see procNamespacePids).
std::vector<int> parseNamespacePids(std::string_view statusText);

}  // namespace proc
