// The check of the server's connection-setup reply.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <optional>

namespace x11 {

// The root window of screen `screen`, when the connection-setup reply of
// `size` bytes describes exactly itself: the vendor string, pixmap formats,
// screens, their depths and visuals all inside it, and the screen present.
// Nothing for a reply that does not add up.
std::optional<xcb_window_t> rootOfSoundSetup(const xcb_setup_t* setup, std::size_t size, int screen);

}  // namespace x11
