// Which Wayland compositor is this session's.
#pragma once

#include <string>

// The path of the session's compositor socket: WAYLAND_DISPLAY as given
// (a name in XDG_RUNTIME_DIR, or a path); when it is unset, wayland-0 in
// XDG_RUNTIME_DIR, but only in a session without DISPLAY: an X11 session's
// runtime directory may hold another compositor's socket. Empty when no
// compositor is named.
std::string waylandSocketPath();
