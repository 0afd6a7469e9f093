#include "declared_processes.h"

#include <mutex>

namespace {

struct Declared {
    std::mutex lock;
    std::map<int, std::string> names;
};

Declared& declared() {
    static Declared instance;
    return instance;
}

}  // namespace

void procDeclareProcesses(std::map<int, std::string> names) {
    std::erase_if(names, [](const auto& entry) { return !isStandInPid(entry.first); });
    Declared& all = declared();
    const std::lock_guard<std::mutex> hold(all.lock);
    all.names = std::move(names);
}

std::optional<std::string> procDeclaredName(int pid) {
    if (!isStandInPid(pid)) return std::nullopt;
    Declared& all = declared();
    const std::lock_guard<std::mutex> hold(all.lock);
    const auto found = all.names.find(pid);
    if (found == all.names.end()) return std::nullopt;
    return found->second;
}
