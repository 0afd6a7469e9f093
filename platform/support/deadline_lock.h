// A lock waited for until a deadline, for state a service's reader thread
// shares with requests that each have a budget.
#pragma once

#include <condition_variable>
#include <mutex>

#include "deadline.h"

// Not std::timed_mutex: glibc waits for it in pthread_mutex_clocklock,
// which ThreadSanitizer does not know, so every access it guards would be
// reported as a race.
class DeadlineLock {
public:
    void lock() { (void)try_lock_until(SteadyClock::time_point::max()); }
    bool try_lock_until(SteadyClock::time_point deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_;
        const auto freed = [&] { return !held_; };
        bool taken = true;
        if (deadline == SteadyClock::time_point::max())
            freed_.wait(guard, freed);
        else
            taken = freed_.wait_until(guard, deadline, freed);
        --waiting_;
        if (!taken) {
            freed_.notify_all();  // a lockBehindWaiters may wait for no one to wait
            return false;
        }
        held_ = true;
        return true;
    }
    // Taken only when no one else waits: a reader that lets go after each
    // turn would otherwise take the lock back before a woken request
    // could, turn after turn, for as long as a flood lasts.
    void lockBehindWaiters() {
        std::unique_lock<std::mutex> guard(mutex_);
        freed_.wait(guard, [&] { return !held_ && waiting_ == 0; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        freed_.notify_all();  // a waiter with a deadline first, and one behind waiters after it
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
    int waiting_ = 0;  // in try_lock_until
};
