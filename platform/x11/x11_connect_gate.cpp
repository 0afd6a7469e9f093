#include "x11_connect_gate.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace x11 {

namespace {

// No file at the path is remembered as the empty identity, which no file
// has (no file has inode 0): a socket file that appears is another one.
SocketIdentity identityAt(const std::string& path) { return socketIdentity(path).value_or(SocketIdentity{}); }

}  // namespace

std::optional<std::string> displaySocketPath(const std::string& display) {
    char* hostPart = nullptr;
    int number = 0;
    if (!xcb_parse_display(display.c_str(), &hostPart, &number, nullptr)) return std::nullopt;
    const std::string host = hostPart ? hostPart : "";
    std::free(hostPart);
    if (host.empty() || host == "unix") return "/tmp/.X11-unix/X" + std::to_string(number);
    if (host[0] == '/') return host;
    return std::nullopt;  // TCP
}

bool ConnectGate::worthTrying(const std::string& display) const {
    const std::optional<std::string> path = displaySocketPath(display);
    return !path || display != display_ || !declined_.declines(*path, identityAt(*path));
}

void ConnectGate::failed(const std::string& display, bool nobodyListens) {
    const std::optional<std::string> path = displaySocketPath(display);
    if (!nobodyListens || !path) {
        declined_.forget();
        return;
    }
    display_ = display;
    declined_.remember(*path, identityAt(*path));
}

}  // namespace x11
