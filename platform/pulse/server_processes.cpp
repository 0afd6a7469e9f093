#include "server_processes.h"

#include <sys/socket.h>

#include "unix_socket.h"

namespace pulse {

ServerProcesses serverProcessesAt(const std::string& path, SteadyClock::time_point deadline) {
    const SocketConnection connection = connectUnixSocket(path, false, deadline);
    if (connection.state != Outcome::answered) return ServerProcesses::unknown;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return ServerProcesses::unknown;
    return peer.pid == 0 ? ServerProcesses::hidden : ServerProcesses::visible;
}

}  // namespace pulse
