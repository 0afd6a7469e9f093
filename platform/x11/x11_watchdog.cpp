#include "x11_watchdog.h"

#include <sys/socket.h>

#include "quiet_thread.h"

namespace x11 {

SocketWatchdog::SocketWatchdog() : thread_(startQuietThread([this] { run(); })) {}

SocketWatchdog::~SocketWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void SocketWatchdog::arm(int fd, SteadyClock::time_point deadline) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        deadline_ = deadline;
        armed_ = true;
        ++generation_;
        // A thread that will wake before this deadline anyway looks again
        // then; waking it on every call would cost two thread switches.
        wake = deadline < sleepingUntil_;
    }
    if (wake) changed_.notify_one();
}

void SocketWatchdog::disarm() {
    // Under the lock: once this returns, the socket is never touched again,
    // so its descriptor may be closed and reused.
    std::lock_guard lock(mutex_);
    armed_ = false;
    ++generation_;
}

bool SocketWatchdog::fired() {
    std::lock_guard lock(mutex_);
    return fired_;
}

void SocketWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            sleepingUntil_ = SteadyClock::time_point::max();
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t generation = generation_;
        const SteadyClock::time_point deadline = deadline_;
        sleepingUntil_ = deadline;
        if (changed_.wait_until(lock, deadline, [&] { return stop_ || generation_ != generation; })) continue;
        ::shutdown(fd_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
    }
}

}  // namespace x11
