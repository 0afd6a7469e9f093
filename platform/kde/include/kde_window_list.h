// The window list of KWin, the compositor of KDE Plasma, from its
// org_kde_plasma_window_management protocol: titles, app ids, pids, states
// and the real stacking order, XWayland windows included. KWin offers the
// protocol only to a client whose executable an installed desktop entry
// names with X-KDE-Wayland-Interfaces=org_kde_plasma_window_management (see
// docs/kde.md); to any other client it does not exist.
#pragma once

#include <optional>

#include "deadline.h"
#include "window_entry.h"

// The windows front first when the session's compositor offers the
// protocol to us (empty when the compositor stopped answering by the
// deadline); an unchanged list is the same object as last time. Nothing
// when there is no compositor, it does not offer the protocol, or it did
// not answer a new connection by the deadline: another list answers
// instead, and no connection is kept. A compositor that refused or did not answer is not
// asked again for a while, unless a new socket stands at its path.
std::optional<WindowEntries> kdeWindows(SteadyClock::time_point deadline);

// Lets go of the connection: another service answers.
void kdeDisconnect();
