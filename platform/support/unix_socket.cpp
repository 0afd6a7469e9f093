#include "unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

Outcome connectBefore(int fd, const sockaddr* address, socklen_t length, SteadyClock::time_point deadline) {
    if (::connect(fd, address, length) == 0) return Outcome::answered;
    if (errno == EAGAIN) return Outcome::unresponsive;
    if (errno != EINPROGRESS && errno != EINTR) return Outcome::absent;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return Outcome::unresponsive;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return Outcome::absent;
    return Outcome::answered;
}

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
    result.state = connectBefore(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, deadline);
    if (result.state == Outcome::answered) result.fd = std::move(fd);
    return result;
}
