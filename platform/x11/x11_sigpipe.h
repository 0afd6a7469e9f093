// SIGPIPE held back around writes to an X server.
#pragma once

#include <signal.h>

namespace x11 {

// libxcb sends without MSG_NOSIGNAL, so writing to a server that has just
// died raises SIGPIPE, whose default action ends the process. The signal is
// held back while this lives, and one raised meanwhile is taken off the
// pending set before it is let through again.
class SigpipeHeldBack {
public:
    SigpipeHeldBack();
    ~SigpipeHeldBack();
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

private:
    sigset_t pipe_{}, previous_{};
    bool wasPending_ = false;
};

}  // namespace x11
