#include "x11_connect_gate.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace x11 {

namespace {

// The socket file a display's server listens on, if it is a local display
// (one that does not parse is never declined, so it needs none).
std::optional<std::string> socketPathOf(const std::string& display) {
    char* hostPart = nullptr;
    int number = 0;
    if (!xcb_parse_display(display.c_str(), &hostPart, &number, nullptr)) return std::nullopt;
    const std::string host = hostPart ? hostPart : "";
    std::free(hostPart);
    if (host.empty() || host == "unix") return "/tmp/.X11-unix/X" + std::to_string(number);
    if (host[0] == '/') return host;
    return std::nullopt;  // TCP
}

// No file at the path is remembered as the empty identity, which no file
// has (no file has inode 0): a socket file that appears is another one.
SocketIdentity identityAt(const std::string& path) { return socketIdentity(path).value_or(SocketIdentity{}); }

}  // namespace

bool ConnectGate::worthTrying(const std::string& display) const {
    const std::optional<std::string> path = socketPathOf(display);
    return !path || display != display_ || !declined_.declines(*path, identityAt(*path));
}

void ConnectGate::failed(const std::string& display, bool nobodyListens) {
    const std::optional<std::string> path = socketPathOf(display);
    if (!nobodyListens || !path) {
        declined_.forget();
        return;
    }
    display_ = display;
    declined_.remember(*path, identityAt(*path));
}

}  // namespace x11
