#include "proc_parsers.h"

#include <algorithm>
#include <cstddef>

namespace proc {

std::string stripDeletedSuffix(std::string path) {
    // The kernel marks an executable whose file was removed or replaced.
    static const char suffix[] = " (deleted)";
    constexpr std::size_t length = sizeof suffix - 1;
    if (path.size() > length && path.compare(path.size() - length, length, suffix) == 0)
        path.resize(path.size() - length);
    return path;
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

}  // namespace proc
