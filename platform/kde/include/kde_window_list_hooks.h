// What tests and the benchmark ask of KWin's window list beyond the call.
#pragma once

// Connections made so far.
unsigned long kdeConnectionsMade();
