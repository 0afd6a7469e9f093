// What asking a service came to: one word for every step of every service
// (connecting, a round trip, a call, a whole read), so that a caller
// decides the same way whichever service it asks.
#pragma once

#include <cstdint>

enum class Outcome : std::uint8_t {
    answered,      // it answered: connected, the round trip came back, the list is read
    absent,        // nothing there for us: nothing listens, no such name, no list offered
    unresponsive,  // it is there but gave no answer by the deadline
    broken,        // the connection failed or the answer made no sense: start afresh
};
