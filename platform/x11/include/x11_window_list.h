// The window list of the X server named by DISPLAY.
#pragma once

#include <optional>

#include "deadline.h"
#include "window_entry.h"

// The windows, front first, each with its kind; nothing when there is no
// server to ask, it fails by the deadline, or the deadline has passed
// already (then the connection is not touched). An unchanged list is the
// same object as last time. Tests and the benchmark ask more of it through
// x11_window_list_hooks.h.
std::optional<WindowEntries> x11Windows(SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget);

// Lets go of the connection and the copy kept on it: another service answers.
void x11Disconnect();
