// Where the session's compositor listens, and whether a socket is there.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

// The socket path of the session's compositor: WAYLAND_DISPLAY as given (a
// name in XDG_RUNTIME_DIR, or an absolute path); without it, wayland-0
// there, but only when DISPLAY is unset too: an X11 session's runtime
// directory may hold another session's compositor. Empty when none.
std::string compositorSocketPath();

// What tells one socket file from the next one made at the same path: a
// compositor that starts makes a new file (a new inode, a new change time).
struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};

    bool operator==(const SocketIdentity& other) const {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// One stat: nothing when no file is there.
std::optional<SocketIdentity> socketIdentity(const std::string& path);
