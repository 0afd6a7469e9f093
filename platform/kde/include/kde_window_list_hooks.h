// What tests and the benchmark ask of KWin's window list beyond the call.
#pragma once

// Sockets tried so far (a connection made or not).
unsigned long kdeConnectAttempts();
