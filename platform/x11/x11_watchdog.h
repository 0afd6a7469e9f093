// The watchdog that bounds every wait on an X connection: libxcb waits
// without a time limit, and shutting the socket down ends any such wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "deadline.h"

namespace x11 {

// Shuts a socket down when an armed deadline passes before it is disarmed.
class SocketWatchdog {
public:
    SocketWatchdog();  // throws std::system_error when no thread can be made
    ~SocketWatchdog();
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;

    void arm(int fd, SteadyClock::time_point deadline);
    void disarm();
    // True once it has shut a socket down.
    bool fired();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    SteadyClock::time_point deadline_{};
    SteadyClock::time_point sleepingUntil_ = SteadyClock::time_point::max();  // when the thread looks next
    std::uint64_t generation_ = 0;
    bool armed_ = false, stop_ = false, fired_ = false;
    std::thread thread_;
};

}  // namespace x11
