// Where the session's compositor listens.
#pragma once

#include <string>

#include "socket_identity.h"

// The socket path of the session's compositor: WAYLAND_DISPLAY as given (a
// name in XDG_RUNTIME_DIR, or an absolute path); without it, wayland-0
// there, but only when DISPLAY is unset too: an X11 session's runtime
// directory may hold another session's compositor. Empty when none.
std::string compositorSocketPath();
