// What tests ask of GNOME Shell's window list beyond the call.
#pragma once

#include <optional>

#include "window_entry.h"

// One full read on a connection of its own, as the live copy must equal;
// nothing when the extension does not answer.
std::optional<WindowEntries> gnomeShellWindowsFresh();
