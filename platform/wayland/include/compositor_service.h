// The per-call policy of a window list kept over one compositor connection,
// written once for every such list (the wlroots/ext toplevel list, KWin's).
//
// While the compositor answers, one connection is kept and each call proves
// its copy current (KeptList::prove); a connection found broken, or whose
// list object ended, is read afresh within the call; one that gave no
// answer by the deadline is dropped and the call answers an empty list (a
// frozen compositor costs one budget, and its windows are not trusted).
// A new socket at the path (another compositor) is a new connection.
// A compositor with nothing for us (nothing listens, or no list offered)
// is let go and remembered: asked again only once another socket stands at
// its path, or after a wait where a grant can come without one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "deadline.h"
#include "outcome.h"
#include "socket_identity.h"
#include "window_entry.h"

// One connection's list, as the policy drives it.
class KeptList {
public:
    virtual ~KeptList() = default;
    // Connects and reads the globals: answered; absent when nothing
    // listens; unresponsive or broken when it does not take us in time.
    virtual Outcome open(const std::string& path, SteadyClock::time_point deadline) = 0;
    // Binds the list and reads it whole: answered; absent when no list is
    // offered to us; unresponsive or broken when it is not read in time.
    virtual Outcome read(SteadyClock::time_point deadline) = 0;
    // Proves the copy current: answered, broken or unresponsive.
    virtual Outcome prove(SteadyClock::time_point deadline) = 0;
    // The compositor withdrew the list object: the copy must be read afresh.
    virtual bool ended() = 0;
    virtual WindowEntries entries() = 0;
    // Whether a socket connection was made (for counting them).
    virtual bool connected() const = 0;
};

struct CompositorPolicy {
    // What a compositor that does not answer a new connection is taken for:
    // one that stopped (the call answers an empty list and the next call
    // asks again), or one with nothing for us (remembered as declining).
    enum class Unanswered { stopped, declining };
    Unanswered unansweredConnect = Unanswered::stopped;
    // Asked again after this long although its socket is the same; never
    // when unset.
    std::optional<std::chrono::steady_clock::duration> askDeclinedAgainAfter;
};

class CompositorService {
public:
    CompositorService(std::function<std::unique_ptr<KeptList>()> make, CompositorPolicy policy);
    ~CompositorService();
    CompositorService(const CompositorService&) = delete;
    CompositorService& operator=(const CompositorService&) = delete;

    // The windows front first when this session's compositor answers for
    // them (empty when it failed within the call); an unchanged list is the
    // same object as last time. Nothing when there is no compositor to ask
    // or it has nothing for us: another service answers.
    std::optional<WindowEntries> windows(SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget);
    // Lets go of the connection: another service answers.
    void disconnect();

    // For tests and the benchmark: connections made so far, sockets tried
    // so far (made or not), and whether one is held now.
    unsigned long connectionsMade() const { return connections_; }
    unsigned long connectAttempts() const { return attempts_; }
    bool connected() const { return kept_ != nullptr; }

private:
    std::optional<WindowEntries> connect(const std::string& path, const SocketIdentity& found,
                                         SteadyClock::time_point deadline);
    std::optional<WindowEntries> decline(const std::string& path, const SocketIdentity& found);

    std::function<std::unique_ptr<KeptList>()> make_;
    CompositorPolicy policy_;
    std::unique_ptr<KeptList> kept_;
    std::string path_;
    SocketIdentity identity_;
    DeclinedSocket declined_;
    unsigned long attempts_ = 0, connections_ = 0;
};
