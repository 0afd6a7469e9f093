// The compositor's toplevels as its list protocol announces them.
//
// Two protocols carry that list: ext_foreign_toplevel_list_v1 (title and
// app id) and the wlroots zwlr_foreign_toplevel_manager_v1 (title, app id
// and states). When a compositor offers both, the wlroots one is used:
// only it says which toplevel is activated, and that is all we know of the
// order. Neither publishes stacking, so the list is kept front to back by
// last activation: the activated toplevel first, then the one activated
// before it, and so on; toplevels never seen activated follow, the one
// that appeared last first. Toplevels already open when we bind appear in
// the order the compositor announces them, which the protocols leave open
// (wlroots 0.20 announces oldest first, older releases newest first): where
// the compositor tells its focus history (focus_order.h), that history
// orders them instead.
//
// Each handle gathers a batch of details in `pending` and makes it
// `current` on `done`, as wlroots keeps them on its side. The listeners run
// on the event reader's thread with the connection's lock held: everything
// here is read and changed under that lock only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "focus_order.h"
#include "window_entry.h"

struct wl_proxy;
struct wl_registry;

namespace wayland {

class ToplevelList {
public:
    // Memory stays bounded whatever the compositor sends: titles and app ids
    // are cut (at a character boundary; libwayland's 4 KiB message limit
    // already keeps them shorter) and toplevels past the limit are let go.
    static constexpr std::size_t kMaxTextBytes = kMostWindowTextBytes;
    static constexpr std::size_t kMaxToplevels = kMostWindows;

    struct State {
        std::string title, appId;
        bool activated = false, minimized = false;
        bool operator==(const State&) const = default;
    };

    struct Toplevel {
        wl_proxy* handle = nullptr;
        std::uint64_t created = 0;     // order of appearance, from 1
        std::uint64_t activation = 0;  // order of last activation; 0: never seen activated
        bool done = false;             // its first batch is complete
        State current, pending;
        ToplevelList* list = nullptr;

        bool listed() const { return done && !current.title.empty(); }
    };

    ToplevelList() = default;
    ~ToplevelList();
    ToplevelList(const ToplevelList&) = delete;
    ToplevelList& operator=(const ToplevelList&) = delete;

    // Listens to the registry for the list globals.
    void watch(wl_registry* registry);
    // Binds the preferred list once the registry's globals are in; false
    // when the compositor offers neither.
    bool bind();
    // The list object ended or its global went: the copy cannot follow any
    // more and must be read afresh.
    bool ended() const { return ended_; }
    // Called when the toplevels open at bind time are all announced: marks
    // which toplevels those are.
    void markAnnounced();
    // How many of the toplevels announced at bind time are still there.
    std::size_t announcedCount() const;
    // Orders the toplevels announced at bind time by the compositor's focus
    // history (`views`, front first, paired with them by matchViews). The
    // toplevels seen activated stay in front: the history was asked after
    // the list, so none of it is newer than they are.
    void takeFocusOrder(const std::vector<FocusView>& views);

    // The list as it stands, made again only after a change of what it
    // lists: an unchanged list is the same object as last time.
    WindowEntries entries();

    // Frees every proxy without sending a request: the connection is going.
    void release();

private:
    Toplevel* adopt(wl_proxy* handle);
    void commit(Toplevel& toplevel);
    void forget(Toplevel& toplevel);
    friend struct ToplevelListeners;

    wl_registry* registry_ = nullptr;
    std::uint32_t wlrName_ = 0, wlrVersion_ = 0, extName_ = 0;
    wl_proxy* wlrManager_ = nullptr;
    wl_proxy* extList_ = nullptr;
    bool ended_ = false;
    std::map<std::uint64_t, Toplevel> toplevels_;
    std::uint64_t nextCreated_ = 1, nextActivation_ = 1;
    std::uint64_t announcedEnd_ = 0;  // toplevels created before it were announced at bind time
    WindowEntries built_;             // the last list handed up
    bool changed_ = false;            // what is listed changed since it was made
};

}  // namespace wayland
