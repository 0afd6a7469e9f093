// Hooks of the pulse audio layer that Core Audio does not have, for tests.
#pragma once

#include <optional>
#include <vector>

#include "pulse_clients.h"

// How many libpulse contexts the layer has made so far in this process.
long pulseContextsMade();

// One survey as a request makes it (through the live copy); nothing when
// the server gave no list.
std::optional<std::vector<pulse::AudioProcess>> pulseSurvey();
// What a full read of the server's lists gives now, on the layer's
// connection, without touching the live copy.
std::optional<std::vector<pulse::AudioProcess>> pulseFullRead();

// A survey whose barrier sees an event as if the server had sent one (a
// change of a client the copy holds): just before the barrier's query goes
// out, or while it is out.
enum class PulseTestEvent { BeforeBarrier, DuringBarrier };
std::optional<std::vector<pulse::AudioProcess>> pulseSurveyWithEvent(PulseTestEvent when);

// How the live copy was proved current so far: rebuilt from a full read, or
// brought up to date from events; the barrier's round trips; and the
// executables read while a barrier was out.
struct PulseCopyCounts {
    long fullReads;
    long updates;
    long barrierTrips;
    long executablesReadAhead;
};
PulseCopyCounts pulseCopyCounts();

// How often a survey read every process's status to find a client whose
// declared pid did not check out (the sandbox index was built).
long pulseSandboxScans();
