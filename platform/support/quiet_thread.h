// Threads of a service layer: they must never take a signal meant for the
// program's own thread (SIGPIPE from a write to a closed pipe above all).
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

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
