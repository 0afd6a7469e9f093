// Connecting to a server's socket without ever waiting past a deadline.
#pragma once

#include <sys/socket.h>

#include <string>

#include "deadline.h"
#include "file_descriptor.h"
#include "outcome.h"

// answered: connected; absent: nothing listens there (or the path cannot be
// a socket); unresponsive: something listens but does not take us in time.
struct SocketConnection {
    Outcome state = Outcome::absent;
    FileDescriptor fd;  // non-blocking, close-on-exec; valid when answered
};

// Connects a stream socket to `path`; an abstract name (Linux) when
// `abstract`, in which case `path` is the name without its leading zero byte.
SocketConnection connectUnixSocket(const std::string& path, bool abstract, SteadyClock::time_point deadline);

// Connects the non-blocking socket `fd` to `address`, waiting at most until
// the deadline: answered; absent when refused (nothing listens);
// unresponsive when it does not take us in time (a server whose listen
// queue is full, because it stopped accepting, says so at once).
Outcome connectBefore(int fd, const sockaddr* address, socklen_t length, SteadyClock::time_point deadline);
