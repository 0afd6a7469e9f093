// System calls counted by `strace -c`: its summary table read back, and
// printed per request. Prints figures; asserts nothing.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Calls by name (and "total") from the summary strace -c wrote to `path`.
inline std::map<std::string, double> readSystemCallCounts(const std::string& path) {
    std::map<std::string, double> calls;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        if (fields.size() < 5 || fields[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        calls[fields.back()] = std::atof(fields[3].c_str());
    }
    return calls;
}

// The total first, then every call made at least once per ten requests,
// most frequent first.
inline void printSystemCalls(const std::map<std::string, double>& calls) {
    if (calls.empty()) return;
    std::vector<std::pair<double, std::string>> byCount;
    for (const auto& [name, count] : calls)
        if (name != "total" && count >= 0.1) byCount.emplace_back(count, name);
    std::sort(byCount.rbegin(), byCount.rend());
    const auto total = calls.find("total");
    std::printf("    system calls per request: total %.1f:", total == calls.end() ? 0.0 : total->second);
    for (const auto& [count, name] : byCount) std::printf(" %s %.1f", name.c_str(), count);
    std::printf("\n");
}
