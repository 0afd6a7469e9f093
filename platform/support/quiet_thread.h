// Threads of a service layer: they must never take a signal meant for the
// program's own thread (SIGPIPE from a write to a closed pipe above all).
#pragma once

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "file_descriptor.h"

// Starts `body` on a new thread with every signal blocked; throws as
// std::thread does when no thread can be made.
template <class Body>
std::thread startQuietThread(Body&& body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        std::thread thread(std::forward<Body>(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

// A service's reading thread, quiet as above, and the eventfd its poll
// watches beside the service's socket: written to stop it (its owner says
// so in its own state first), or to make it look again.
class WakeableThread {
public:
    WakeableThread() = default;
    ~WakeableThread() { stop(); }
    WakeableThread(const WakeableThread&) = delete;
    WakeableThread& operator=(const WakeableThread&) = delete;

    // False when no eventfd or no thread can be made.
    template <class Body>
    bool start(Body&& body) {
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_.valid()) return false;
        try {
            thread_ = startQuietThread(std::forward<Body>(body));
        } catch (...) {
            return false;
        }
        return true;
    }
    bool running() const { return thread_.joinable(); }
    int wakeFd() const { return wake_.get(); }
    void wake() const {
        const std::uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Takes the wake-ups written so far, so the next poll waits again.
    void drain() const {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
    }
    // Wakes the thread and waits for it to end. An owner calls this before
    // its own members go, since the thread uses them.
    void stop() {
        if (!thread_.joinable()) return;
        wake();
        thread_.join();
    }

private:
    FileDescriptor wake_;
    std::thread thread_;
};
