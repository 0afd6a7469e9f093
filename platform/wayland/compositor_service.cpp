#include "compositor_service.h"

#include <utility>

#include "compositor_socket.h"

CompositorService::CompositorService(std::function<std::unique_ptr<KeptList>()> make, CompositorPolicy policy)
    : make_(std::move(make)), policy_(policy), declined_(policy.askDeclinedAgainAfter) {}

CompositorService::~CompositorService() = default;

void CompositorService::disconnect() { kept_.reset(); }

std::optional<WindowEntries> CompositorService::windows(SteadyClock::time_point deadline) {
    const std::string path = compositorSocketPath();
    const std::optional<SocketIdentity> found = socketIdentity(path);

    if (kept_) {
        // The connection answers for the socket it was made to; a new
        // socket at the path (or another path) is another compositor. A
        // socket file removed under a running compositor is not: its
        // connection still answers, or fails below.
        if (path != path_ || (found && !(*found == identity_))) {
            disconnect();
        } else {
            switch (kept_->prove(deadline)) {
                case Outcome::answered:
                    if (!kept_->ended()) return kept_->entries();
                    disconnect();  // the list object ended: read it afresh now
                    break;
                case Outcome::unresponsive:
                    // It has had the budget: its list is not trusted any
                    // more, and the next call starts over.
                    disconnect();
                    return noWindows();
                case Outcome::absent:
                case Outcome::broken:
                    // Read afresh now: a compositor that died is found
                    // refusing the new connection, and another service answers.
                    disconnect();
                    break;
            }
        }
    }

    if (!found) return std::nullopt;  // no socket: nothing to ask
    if (declined_.declines(path, *found)) return std::nullopt;
    declined_.forget();
    return connect(path, *found, deadline);
}

std::optional<WindowEntries> CompositorService::connect(const std::string& path, const SocketIdentity& found,
                                                        SteadyClock::time_point deadline) {
    ++attempts_;
    kept_ = make_();
    path_ = path;
    identity_ = found;
    const Outcome opened = kept_->open(path, deadline);
    if (kept_->connected()) ++connections_;
    switch (opened) {
        case Outcome::answered: break;
        case Outcome::absent: return decline(path, found);
        case Outcome::unresponsive:
        case Outcome::broken:
            if (policy_.unansweredConnect == CompositorPolicy::Unanswered::declining) return decline(path, found);
            disconnect();
            return noWindows();
    }
    switch (kept_->read(deadline)) {
        case Outcome::answered: return kept_->entries();
        case Outcome::absent: return decline(path, found);
        case Outcome::unresponsive:
        case Outcome::broken:
            // It serves us but was not read in time: as for a kept connection.
            disconnect();
            return noWindows();
    }
    return std::nullopt;
}

std::optional<WindowEntries> CompositorService::decline(const std::string& path, const SocketIdentity& found) {
    disconnect();
    declined_.remember(path, found);
    return std::nullopt;
}
