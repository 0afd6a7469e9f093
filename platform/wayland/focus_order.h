// The compositor's own focus history, where it tells it, and how its views
// are paired with the toplevel handles of the list protocols.
//
// sway answers GET_TREE on its IPC socket (i3's framing: the magic
// "i3-ipc", a 32-bit payload length and a 32-bit message type, in the
// host's byte order, then a JSON payload). Each container of the tree lists
// its children's ids in `focus`, most recently focused first; walking the
// tree from the root along those lists, depth first, gives the views front
// to back. The list protocols carry no id in common with the IPC, so views
// and handles are paired by title and app id (an X11 window's class where
// it has no app id, as sway names it on the list).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"

namespace wayland {

struct FocusView {
    std::int64_t id = 0;  // sway's container id: grows with each view mapped
    std::string title, appId;
    bool focused = false;
};

// The views of a GET_TREE reply, front first; nothing when the reply is not
// a tree (malformed, past a bound, no root object) or is not read by the
// deadline.
std::optional<std::vector<FocusView>> focusOrderFromTree(
    std::string_view json, SteadyClock::time_point deadline = SteadyClock::time_point::max());

// What the list protocol told of one toplevel, in the order announced.
struct AnnouncedToplevel {
    std::string title, appId;
    bool activated = false;
};

// For each toplevel, the index of its view in `views` (front first), or
// nothing. Toplevels with the same title and app id cannot be told apart
// by either, yet which is which decides where a later change lands. The
// compositor announces what is open in creation order, one way or the
// other, and container ids grow with creation: when the announced titles
// follow the views by id in exactly one direction (the activated toplevel
// on the focused view), each toplevel is paired by position. Otherwise each
// group of equal toplevels is paired with its views by creation, the
// activated one with the focused view.
std::vector<std::optional<std::size_t>> matchViews(const std::vector<AnnouncedToplevel>& toplevels,
                                                   const std::vector<FocusView>& views);

// The compositor serving our Wayland socket, as the kernel tells it.
struct CompositorPeer {
    pid_t pid = 0;
    uid_t uid = 0;
};

// sway's views front first, asked once on its IPC socket (SWAYSOCK, else
// sway-ipc.<uid>.<pid>.sock in XDG_RUNTIME_DIR or /tmp), which must be served by the
// same process as our Wayland socket. Nothing when there is no such
// socket, or it does not answer well by the deadline.
std::optional<std::vector<FocusView>> swayFocusOrder(const CompositorPeer& compositor,
                                                     SteadyClock::time_point deadline);

}  // namespace wayland
