// Whether the processes the pulse server names can be looked up here: a
// kernel fact, not a guess. A socket's peer credentials carry the pid of
// the process that made the server's listening socket, translated into the
// reader's pid namespace, and the kernel reports 0 when that process is
// outside it: then the probe runs in a sandbox of its own (Flatpak,
// bubblewrap, unshare -p) and every pid the server's clients declare
// belongs to another namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deadline.h"

namespace pulse {

enum class ServerProcesses {
    visible,  // the server is in our pid namespace or below it
    hidden,   // the server is outside it: declared pids mean nothing here
    unknown,  // not a local socket, or it did not take us in
};

// Connects to the socket once (without waiting past the deadline) and
// reads its peer's pid.
ServerProcesses serverProcessesAt(const std::string& path, SteadyClock::time_point deadline);

}  // namespace pulse
