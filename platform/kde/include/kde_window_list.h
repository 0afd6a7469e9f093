// The window list of KWin, the compositor of KDE Plasma, from its
// org_kde_plasma_window_management protocol: titles, app ids, pids, states
// and the real stacking order, XWayland windows included. KWin offers the
// protocol only to a client whose executable an installed desktop entry
// names with X-KDE-Wayland-Interfaces=org_kde_plasma_window_management (see
// docs/kde.md); to any other client it does not exist.
#pragma once

#include "window_entry.h"

// True when the session's compositor offers the protocol to us: *list then
// holds the windows front first (empty when the compositor stopped
// answering within the call's budget). An unchanged list is the same object
// as last time. False when there is no compositor or it does not offer the
// protocol: another list answers instead.
bool kdeWindows(WindowEntries* list);

// Lets go of the connection: another service answers.
void kdeDisconnect();

// For tests and the benchmark: connections made so far.
unsigned long kdeConnectionsMade();
