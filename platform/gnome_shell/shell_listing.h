// The extension's interface on the session bus (integrations/gnome-shell):
// its names, and its GetWindows answer read into bounded window records.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <vector>

#include "window_entry.h"

namespace gnome_shell {

inline constexpr const char* kBusName = "io.github.probe.WindowList1";
inline constexpr const char* kObjectPath = "/io/github/probe/WindowList1";
inline constexpr const char* kInterface = "io.github.probe.WindowList1";

// What GetWindows answers: the serial the list is of, and the windows,
// front first.
struct Listing {
    std::uint64_t serial = 0;
    std::vector<WindowEntry> windows;
};

// GetWindows' answer, the front kMostWindows windows with texts cut to
// kMostWindowTextBytes; false when it has another shape.
bool readListing(sd_bus_message* message, Listing& listing);

}  // namespace gnome_shell
