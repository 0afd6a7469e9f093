// What tests and the benchmark ask of the X11 window list beyond the call
// itself: a fresh read to compare with, a point to make windows vanish at,
// and counts of requests, round trips, connections and events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "window_entry.h"

// For tests: the list from a full read on a connection of its own, as the
// live copy of x11Windows must equal.
std::optional<WindowEntries> x11WindowsFresh();

// For tests: called with the windows about to be described, after the list
// of windows has been read and before any of their properties is asked
// for, so that a test can make windows vanish at exactly that point. An
// empty function removes it.
void x11SetBeforePropertyReadsHook(std::function<void(const std::vector<std::uint32_t>&)> hook);

// For the benchmark and tests: the X requests the last call that listed
// windows sent on its connection (connecting not included), and the round
// trips they took.
std::uint64_t x11RequestsInLastCall();
std::uint64_t x11RoundTripsInLastCall();

// For tests: connections tried (socket and connect) since the start.
std::uint64_t x11ConnectAttempts();

// For tests and the benchmark: X events taken off the current connection.
std::uint64_t x11EventsTaken();
