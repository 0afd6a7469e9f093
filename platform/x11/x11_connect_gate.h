// Whether connecting to a display is worth trying now.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "socket_identity.h"

namespace x11 {

// The socket file a local display's server listens on (the display number's
// in /tmp/.X11-unix, or a path given whole); nothing for a TCP display or
// one that does not parse.
std::optional<std::string> displaySocketPath(const std::string& display);

// After an attempt on a local display behind which nobody listened, not
// until its socket file appears or is replaced (one stat per call instead
// of a socket and a connect), or a while has passed: a server may listen on
// the abstract socket only, which no stat can see (a private /tmp, say). A
// display whose server is there but failed us (stopped, refusing) is tried
// on every call, as is a TCP display, which has no socket file to watch.
class ConnectGate {
public:
    static constexpr std::chrono::seconds kAbstractRetry{10};
    bool worthTrying(const std::string& display) const;
    void failed(const std::string& display, bool nobodyListens);
    void succeeded() { declined_.forget(); }

private:
    std::string display_;  // the display declined_ stands for
    DeclinedSocket declined_{kAbstractRetry};
};

}  // namespace x11
