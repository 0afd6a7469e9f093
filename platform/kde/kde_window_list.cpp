// KWin's window list, kept live by a connection of the layer's own
// (kde_session.h), under the per-call policy every list kept over a
// compositor connection follows (compositor_service.h).
#include "kde_window_list.h"
#include "kde_window_list_hooks.h"

#include <chrono>
#include <memory>

#include "compositor_service.h"
#include "kde_session.h"

namespace {

// KWin's list stands behind the Wayland toplevel list, which has already
// taken a frozen compositor for stopped: a compositor that does not answer
// a new connection here is taken for one that refused. One that did not
// offer the protocol, or did not answer, is asked again after this long,
// or at once when its socket is replaced: the desktop entry that grants it
// may be installed while KWin runs, and a frozen compositor would
// otherwise cost the whole budget of every request.
constexpr std::chrono::seconds kAskAgainAfter{5};

CompositorService& processList() {
    static CompositorService list([] { return std::make_unique<kde::KdeSession>(); },
                                  CompositorPolicy{CompositorPolicy::Unanswered::declining, kAskAgainAfter});
    return list;
}

}  // namespace

std::optional<WindowEntries> kdeWindows(SteadyClock::time_point deadline) { return processList().windows(deadline); }

void kdeDisconnect() { processList().disconnect(); }

unsigned long kdeConnectAttempts() { return processList().connectAttempts(); }
