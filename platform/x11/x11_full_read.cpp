#include "x11_full_read.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>

#include "utf8_text.h"

namespace x11 {

namespace {

std::vector<xcb_window_t> frontFirst(std::vector<std::uint32_t> bottomFirst) {
    std::reverse(bottomFirst.begin(), bottomFirst.end());
    return bottomFirst;
}

// The children a QueryTree reply carries, bottom first, never past its end.
std::vector<xcb_window_t> childrenOf(const xcb_query_tree_reply_t* tree) {
    if (!tree) return {};
    const int count = xcb_query_tree_children_length(tree);
    const std::size_t available = (static_cast<std::size_t>(tree->length) * 4) / sizeof(xcb_window_t);
    const xcb_window_t* first = xcb_query_tree_children(tree);
    return std::vector<xcb_window_t>(first, first + std::min<std::size_t>(count < 0 ? 0 : count, available));
}

// How deep below a top-level window a client is looked for: managers put a
// frame or two around it.
constexpr int kFrameDepth = 3;
// At most this many windows are looked into per level of that search.
constexpr std::size_t kSearchWidth = 1u << 14;

}  // namespace

void boundTitle(WindowRecord& record, std::size_t kept) {
    // Whatever clients do, the titles kept in all stay bounded.
    if (record.title && kept + record.title->size() > kTitleBytesInAll)
        record.title = std::string(utf8Prefix(*record.title, kTitleBytesPastBound));
}

WindowReads::~WindowReads() {
    if (connection_.broken()) return;
    for (std::size_t i = at_; i < sequences_.size(); ++i) xcb_discard_reply(connection_.get(), sequences_[i]);
}

void WindowReads::send(xcb_window_t window) {
    xcb_connection_t* c = connection_.get();
    sequences_.push_back(xcb_get_window_attributes(c, window).sequence);
    if (what_ == What::attributes) return;
    for (const WindowPropertySpec& spec : kWindowProperties) {
        const xcb_atom_t type = spec.type == anyType ? xcb_atom_t{XCB_GET_PROPERTY_TYPE_ANY} : atoms_[spec.type];
        sequences_.push_back(xcb_get_property(c, 0, window, atoms_[spec.property], type, 0, spec.longs).sequence);
    }
}

std::optional<WindowReplies> WindowReads::next() {
    WindowReplies replies;
    held_.clear();
    const std::size_t count = what_ == What::attributes ? 1 : 1 + windowPropertyCount;
    if (at_ + count > sequences_.size()) return std::nullopt;
    for (std::size_t r = 0; r < count; ++r) {
        // Once one fails nothing more is read on this connection; it is dropped.
        const std::optional<void*> reply = connection_.awaitReply(sequences_[at_ + r]);
        if (!reply) return std::nullopt;
        held_.emplace_back(*reply);
    }
    at_ += count;
    if (const auto* attributes = static_cast<const xcb_get_window_attributes_reply_t*>(held_[0].get()))
        replies.attributes = WindowAttributes{attributes->map_state, attributes->override_redirect != 0,
                                              attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY};
    for (std::size_t p = 1; p < count; ++p)
        replies.properties[p - 1] = valueOf(static_cast<const xcb_get_property_reply_t*>(held_[p].get()));
    return replies;
}

Outcome FullRead::describeWindows(const std::vector<xcb_window_t>& windows, Snapshot& snapshot) {
    WindowReads reads(connection_, atoms_, WindowReads::What::everything);
    for (xcb_window_t w : windows) {
        watch(w, false, true);
        reads.send(w);
    }
    if (!connection_.flush()) return Outcome::broken;
    for (xcb_window_t w : windows) {
        const std::optional<WindowReplies> replies = reads.next();
        if (!replies) return failure();
        std::optional<WindowRecord> record = windowRecordOf(w, *replies, atoms_, connection_.hostname());
        if (!record) continue;
        boundTitle(*record, snapshot.titleBytes);
        if (record->title) snapshot.titleBytes += record->title->size();
        snapshot.windows.push_back(std::move(*record));
    }
    return Outcome::answered;
}

Outcome FullRead::clientsOf(std::vector<xcb_window_t>& topLevels) {
    // ICCCM: the client is the window that carries WM_STATE; a manager
    // that reparents (twm, say) puts it below a frame of its own.
    xcb_connection_t* c = connection_.get();
    struct Pending {
        std::size_t top;
        xcb_window_t window;
    };
    std::vector<bool> resolved(topLevels.size(), false);
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < topLevels.size(); ++i) pending.push_back({i, topLevels[i]});
    for (int depth = 0; depth <= kFrameDepth && !pending.empty(); ++depth) {
        const bool descend = depth < kFrameDepth;
        std::vector<std::pair<unsigned int, unsigned int>> sent;
        for (const Pending& p : pending) {
            watch(p.window, descend, false);
            sent.emplace_back(xcb_get_property(c, 0, p.window, atoms_[wmState], atoms_[wmState], 0, 0).sequence,
                              descend ? xcb_query_tree(c, p.window).sequence : 0);
        }
        if (!connection_.flush()) return Outcome::broken;
        std::vector<Pending> next;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::optional<void*> state = connection_.awaitReply(sent[i].first);
            if (!state) return failure();
            XcbReply<xcb_get_property_reply_t> property(static_cast<xcb_get_property_reply_t*>(*state));
            XcbReply<xcb_query_tree_reply_t> tree;
            if (descend) {
                const std::optional<void*> reply = connection_.awaitReply(sent[i].second);
                if (!reply) return failure();
                tree.reset(static_cast<xcb_query_tree_reply_t*>(*reply));
            }
            const std::size_t top = pending[i].top;
            if (resolved[top]) continue;
            if (property && property->type == atoms_[wmState]) {
                resolved[top] = true;
                topLevels[top] = pending[i].window;
                continue;
            }
            for (xcb_window_t child : childrenOf(tree.get()))
                if (next.size() < kSearchWidth) next.push_back({top, child});
        }
        // Children of a resolved top-level need no look.
        std::erase_if(next, [&](const Pending& p) { return resolved[p.top]; });
        pending = std::move(next);
    }
    return Outcome::answered;
}

Outcome FullRead::stackingOrder(std::vector<xcb_window_t>& members, const std::vector<xcb_window_t>& topLevels) {
    // The manager's list says which windows belong; the server's stacking
    // of the root's children (each frame standing for its client) says in
    // which order, since some managers keep their list wrong or stale.
    xcb_connection_t* c = connection_.get();
    std::unordered_map<xcb_window_t, std::size_t> level;
    for (std::size_t i = 0; i < topLevels.size(); ++i) level[topLevels[i]] = i + 1;
    std::vector<std::size_t> rank(members.size(), 0);  // 0: not found
    std::vector<xcb_window_t> current = members;
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < members.size(); ++i) pending.push_back(i);
    for (int depth = 0; depth <= kFrameDepth && !pending.empty(); ++depth) {
        std::vector<std::size_t> asking;
        for (std::size_t i : pending) {
            if (const auto found = level.find(current[i]); found != level.end())
                rank[i] = found->second;
            else if (depth < kFrameDepth && current[i] != XCB_NONE && current[i] != connection_.root())
                asking.push_back(i);
        }
        std::vector<unsigned int> sent;
        for (std::size_t i : asking) {
            watch(current[i], false, false);
            sent.push_back(xcb_query_tree(c, current[i]).sequence);
        }
        if (!sent.empty() && !connection_.flush()) return Outcome::broken;
        for (std::size_t k = 0; k < asking.size(); ++k) {
            const std::optional<void*> reply = connection_.awaitReply(sent[k]);
            if (!reply) return failure();
            XcbReply<xcb_query_tree_reply_t> tree(static_cast<xcb_query_tree_reply_t*>(*reply));
            current[asking[k]] = tree ? tree->parent : XCB_NONE;
        }
        pending = std::move(asking);
    }
    // Front first; windows not found in the tree keep the manager's order, last.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] > rank[b]; });
    std::vector<xcb_window_t> sorted;
    for (std::size_t i : order) sorted.push_back(members[i]);
    members = std::move(sorted);
    return Outcome::answered;
}

// Requests for this many windows are sent before waiting for their replies
// (about 51 KB). A server that stops reading makes a send wait; the call's
// watchdog ends that wait at the deadline (see x11_connection.h).
constexpr std::size_t kWindowsPerRound = 256;

Outcome FullRead::read(Snapshot& snapshot) {
    xcb_connection_t* c = connection_.get();
    snapshot = Snapshot{};

    const xcb_window_t root = connection_.root();
    const unsigned int check =
        xcb_get_property(c, 0, root, atoms_[netSupportingWmCheck], XCB_ATOM_WINDOW, 0, 1).sequence;
    // Events made before this first request are seen by the read itself.
    if (watch_) watch_->startFullRead(check);
    const unsigned int stacking =
        xcb_get_property(c, 0, root, atoms_[netClientListStacking], XCB_ATOM_WINDOW, 0, kListLongs).sequence;
    const unsigned int clients =
        xcb_get_property(c, 0, root, atoms_[netClientList], XCB_ATOM_WINDOW, 0, kListLongs).sequence;
    const unsigned int tree = xcb_query_tree(c, root).sequence;
    if (!connection_.flush()) return Outcome::broken;

    std::array<XcbReply<void>, 4> replies;
    const unsigned int sequences[] = {check, stacking, clients, tree};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::optional<void*> reply = connection_.awaitReply(sequences[i]);
        if (!reply) return failure();
        replies[i].reset(*reply);
    }
    auto rootProperty = [&](std::size_t i) {
        return valueOf(static_cast<const xcb_get_property_reply_t*>(replies[i].get()));
    };

    // A window manager is running when the window it names names itself.
    bool managerNamed = false;
    if (const std::vector<std::uint32_t> named = cardinals(rootProperty(0), XCB_ATOM_WINDOW);
        !named.empty() && named[0] != XCB_NONE) {
        // Its going away, or its replacement, is seen on that window. The
        // root still names a dead manager's window until a successor
        // names its own: the error of watching a window that is gone is
        // taken here (this read sees it gone), or every call would be a
        // full read until then.
        const std::optional<xcb_void_cookie_t> watched =
            watch_ ? std::optional(watch_->watchChecked(named[0])) : std::nullopt;
        const unsigned int again =
            xcb_get_property(c, 0, named[0], atoms_[netSupportingWmCheck], XCB_ATOM_WINDOW, 0, 1).sequence;
        if (!connection_.flush()) return Outcome::broken;
        const std::optional<void*> reply = connection_.awaitReply(again);
        if (!reply) return failure();
        // Already answered (a later reply has come): no round trip.
        if (watched) std::free(xcb_request_check(c, *watched));
        XcbReply<xcb_get_property_reply_t> self(static_cast<xcb_get_property_reply_t*>(*reply));
        const std::vector<std::uint32_t> selfNamed = cardinals(valueOf(self.get()), XCB_ATOM_WINDOW);
        managerNamed = !selfNamed.empty() && selfNamed[0] == named[0];
        if (managerNamed && watch_) watch_->setManagerCheck(named[0]);
    }

    const std::vector<xcb_window_t> topLevels =
        childrenOf(static_cast<const xcb_query_tree_reply_t*>(replies[3].get()));
    // A manager that keeps no client list (weston's X window manager) is
    // read as one without EWMH: by the windows that carry WM_STATE.
    const std::optional<PropertyValue> stackingList = rootProperty(1), clientList = rootProperty(2);
    snapshot.managed = managerNamed && (stackingList || clientList);
    std::vector<xcb_window_t> windows;
    if (snapshot.managed) {
        // Both lists are bottom first.
        windows = frontFirst(cardinals(stackingList ? stackingList : clientList, XCB_ATOM_WINDOW));
        if (const Outcome result = stackingOrder(windows, topLevels); result != Outcome::answered) return result;
    } else {
        windows = frontFirst(topLevels);
        if (const Outcome result = clientsOf(windows); result != Outcome::answered) return result;
    }

    if (beforePropertyReads_) beforePropertyReads_(windows);
    for (std::size_t start = 0; start < windows.size(); start += kWindowsPerRound) {
        const std::vector<xcb_window_t> run(
            windows.begin() + static_cast<std::ptrdiff_t>(start),
            windows.begin() + static_cast<std::ptrdiff_t>(std::min(windows.size(), start + kWindowsPerRound)));
        const Outcome result = describeWindows(run, snapshot);
        if (result != Outcome::answered) return result;
        // What the waits queued is applied as it comes, not all at the end.
        if (watch_) watch_->takeQueued();
    }
    return Outcome::answered;
}

}  // namespace x11
