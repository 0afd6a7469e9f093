// Small helpers every test fixture uses: short commands, polling, and
// undoing a step on every way out of a scope.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The output of a short command, or nothing when it failed or took too long.
std::optional<std::string> runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls until the condition holds; false when the time is up.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec pause {
            0, 20 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
}

// The seed of a random run: PROBE_SEED when set, so a failed run can be
// repeated, else a fresh one. Printed either way.
unsigned randomRunSeed();

// A child of ours made at exactly this pid (root chooses a new process's pid
// with clone3's set_tid), running argv (argv[0] a path); its pid, or -1
// when the pid could not be had.
pid_t spawnAt(pid_t pid, const std::vector<std::string>& argv);

// Runs its action when the scope ends, however it ends.
template <class Action>
class ScopeGuard {
public:
    explicit ScopeGuard(Action action) : action_(std::move(action)) {}
    ~ScopeGuard() { action_(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    Action action_;
};
