#include "server_processes.h"

#include <sys/socket.h>

#include "unix_socket.h"

std::optional<std::string> serverSocketPath(std::string_view server) {
    if (server.starts_with('{')) {
        const std::size_t close = server.find('}');
        if (close == std::string_view::npos) return std::nullopt;
        server.remove_prefix(close + 1);
    }
    if (server.starts_with("unix:")) server.remove_prefix(5);
    if (!server.starts_with('/')) return std::nullopt;
    return std::string(server);
}

ServerProcesses serverProcessesAt(const std::string& path, SteadyClock::time_point deadline) {
    const SocketConnection connection = connectUnixSocket(path, false, deadline);
    if (connection.state != SocketState::connected) return ServerProcesses::unknown;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return ServerProcesses::unknown;
    return peer.pid == 0 ? ServerProcesses::hidden : ServerProcesses::visible;
}
