// Deadlines: every wait on a service ends by one.
#pragma once

#include <algorithm>
#include <chrono>

using SteadyClock = std::chrono::steady_clock;

// All the waiting one request's window list may do, connecting included,
// whichever services it asks: they share one deadline.
inline constexpr std::chrono::milliseconds kWindowListBudget{500};

// Milliseconds left until the deadline, for poll; 0 once it has passed.
inline int millisecondsLeft(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}
