#include "unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

SocketConnection connectUnixSocket(const std::string& path, bool abstract, SteadyClock::time_point deadline) {
    SocketConnection result;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (path.empty() || path.size() + offset >= sizeof address.sun_path) return result;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return result;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        result.state = Outcome::answered;
        result.fd = std::move(fd);
        return result;
    }
    // A server whose listen queue is full (it stopped accepting) answers
    // EAGAIN at once; one that is only slow may finish before the deadline.
    if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) {
        result.state = Outcome::unresponsive;
        if (errno == EAGAIN) return result;
        pollfd p{fd.get(), POLLOUT, 0};
        for (;;) {
            const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return result;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            result.state = Outcome::absent;
            return result;
        }
        result.state = Outcome::answered;
        result.fd = std::move(fd);
    }
    return result;
}
