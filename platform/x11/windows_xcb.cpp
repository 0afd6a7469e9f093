// The window list from an X11 server (and the X11 windows of a Wayland
// session, through XWayland), read over xcb.
//
// Which windows: with an EWMH window manager, its managed clients from
// _NET_CLIENT_LIST_STACKING, front first (minimised ones and those on other
// desktops included, as on macOS); without one, the root's top-level
// children, front first. Each window gets the keys of the macOS list:
// number, layer (see x11WindowLayer), title, owner name and owner pid.
//
// The process keeps one connection (x11_connection.h), every wait on it
// bounded by one deadline per call. When the connection breaks, the next
// call makes a new one, so a restarted server is seen without restarting
// the program.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "procfs.h"
#include "utf8_text.h"
#include "x11_connection.h"
#include "x11_text.h"
#include "x11_window_list.h"

namespace {

// All the waiting one call may do, connecting included.
constexpr std::chrono::milliseconds kCallBudget{500};

// Property reads are bounded so that a hostile client cannot make us
// allocate without limit; titles up to 16 MiB are kept whole.
constexpr std::uint32_t kTextLongs = 4u << 20;
// Titles kept in all, whatever the number of windows; past this, each
// further title is cut to a short prefix.
constexpr std::size_t kTitleBytesInAll = 64u << 20;
constexpr std::size_t kTitleBytesPastBound = 4096;
// Events taken before one answer; more than this is no longer worth
// sorting out: the copy is read again.
constexpr std::size_t kEventsPerRequest = 65536;
constexpr std::uint32_t kClassLongs = 1u << 16;
constexpr std::uint32_t kListLongs = 1u << 16;
constexpr std::uint32_t kAtomListLongs = 1024;

// Requests for this many windows are sent before waiting for their replies
// (about 51 KB). A server that stops reading makes a send wait; the call's
// watchdog ends that wait at the deadline (see x11_connection.h).
constexpr std::size_t kWindowsPerRound = 256;

enum AtomId : std::size_t {
    netSupportingWmCheck,
    netClientListStacking,
    netClientList,
    netWmName,
    netWmPid,
    netWmWindowType,
    utf8String,
    compoundText,
    wmState,
    typeDesktop,
    typeDock,
    typeToolbar,
    typeMenu,
    typeUtility,
    typeSplash,
    typeDialog,
    typeDropdownMenu,
    typePopupMenu,
    typeTooltip,
    typeNotification,
    typeCombo,
    typeDnd,
    typeNormal,
    atomCount,
};

constexpr std::array<const char*, atomCount> kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
};

using Atoms = std::array<xcb_atom_t, atomCount>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// ---- Reading replies defensively ---------------------------------------------

struct PropertyValue {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string_view bytes;
};

// The value of a GetProperty reply, never reaching past the reply's own
// length whatever its fields claim; nothing when the property is absent.
std::optional<PropertyValue> valueOf(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type == XCB_NONE) return std::nullopt;
    if (reply->format != 8 && reply->format != 16 && reply->format != 32) return std::nullopt;
    const std::uint64_t claimed = static_cast<std::uint64_t>(reply->value_len) * (reply->format / 8);
    const std::uint64_t present = static_cast<std::uint64_t>(reply->length) * 4;
    const auto size = static_cast<std::size_t>(std::min(claimed, present));
    return PropertyValue{reply->type, reply->format,
                         std::string_view(static_cast<const char*>(xcb_get_property_value(reply)), size)};
}

std::vector<std::uint32_t> cardinals(const std::optional<PropertyValue>& value, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (!value || value->format != 32 || value->type != type) return out;
    out.resize(value->bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), value->bytes.data(), out.size() * 4);
    return out;
}

X11TextType textTypeOf(const Atoms& atoms, xcb_atom_t type) {
    if (type == atoms[utf8String]) return X11TextType::utf8;
    if (type == XCB_ATOM_STRING) return X11TextType::latin1;
    if (type == atoms[compoundText]) return X11TextType::compoundText;
    return X11TextType::other;
}

std::optional<std::string> textOf(const Atoms& atoms, const std::optional<PropertyValue>& value) {
    if (!value || value->format != 8) return std::nullopt;
    return x11Text(textTypeOf(atoms, value->type), value->bytes);
}

X11WindowType windowTypeOf(const Atoms& atoms, const std::vector<std::uint32_t>& types) {
    // The list is in order of preference; the first type we know wins.
    static constexpr std::pair<AtomId, X11WindowType> known[] = {
        {typeDesktop, X11WindowType::desktop},
        {typeDock, X11WindowType::dock},
        {typeToolbar, X11WindowType::toolbar},
        {typeMenu, X11WindowType::menu},
        {typeUtility, X11WindowType::utility},
        {typeSplash, X11WindowType::splash},
        {typeDialog, X11WindowType::dialog},
        {typeDropdownMenu, X11WindowType::dropdownMenu},
        {typePopupMenu, X11WindowType::popupMenu},
        {typeTooltip, X11WindowType::tooltip},
        {typeNotification, X11WindowType::notification},
        {typeCombo, X11WindowType::combo},
        {typeDnd, X11WindowType::dnd},
        {typeNormal, X11WindowType::normal},
    };
    for (std::uint32_t type : types)
        for (const auto& [atom, kind] : known)
            if (type == atoms[atom]) return kind;
    return X11WindowType::unset;
}

// ---- Building the list --------------------------------------------------

enum Request : std::size_t {
    attributes,
    netName,
    wmName,
    wmClass,
    pid,
    clientMachine,
    windowType,
    icccmState,
    requestCount,
};

enum class Outcome { listed, timedOut, broken };

// What the list needs of one window, read from the server; the answer is
// built from these on every request.
struct WindowRecord {
    xcb_window_t id = XCB_NONE;
    std::uint8_t mapState = XCB_MAP_STATE_UNMAPPED;
    bool iconic = false;
    X11WindowRole role;
    std::optional<std::string> title, classOwner;
    std::optional<int> pid;  // of a client on this host
};

// Everything one full read learnt.
struct Snapshot {
    bool managed = false;
    std::vector<WindowRecord> windows;  // front first
    std::size_t titleBytes = 0;
};

// The one owner of the layer's state: the connection and, when live, the
// copy of what was read on it, kept current by the server's events.
class X11WindowList {
public:
    explicit X11WindowList(bool live) : live_(live) {}
    std::optional<WindowEntries> windows();
    void disconnect();
    std::uint64_t requestsLastCall() const { return requestsLastCall_; }
    void setBeforePropertyReads(std::function<void(const std::vector<std::uint32_t>&)> hook) {
        beforePropertyReads_ = std::move(hook);
    }

private:
    bool connect(const std::string& display, SteadyClock::time_point deadline);
    bool internAtoms(SteadyClock::time_point deadline);
    Outcome listWindows(Snapshot& snapshot, SteadyClock::time_point deadline);
    Outcome describeWindows(const std::vector<xcb_window_t>& windows, Snapshot& snapshot,
                            SteadyClock::time_point deadline);
    // Each top-level window replaced by the client it frames, if any.
    Outcome clientsOf(std::vector<xcb_window_t>& topLevels, SteadyClock::time_point deadline);
    // The manager's windows put in the order the server stacks them.
    Outcome stackingOrder(std::vector<xcb_window_t>& members, const std::vector<xcb_window_t>& topLevels,
                          SteadyClock::time_point deadline);
    Outcome failure() { return connection_->broken() ? Outcome::broken : Outcome::timedOut; }

    // Asks for the events that tell when what is read of `window` changes;
    // sent before the reads, so no change falls between them.
    void watch(xcb_window_t window, bool children);
    // True when an event says the copy may no longer be exact.
    bool relevant(const xcb_generic_event_t* event) const;
    // Takes every event already received; true when one of them matters.
    bool drainEvents();
    // One round trip: true when nothing changed since the copy was read.
    std::optional<bool> copyIsCurrent(SteadyClock::time_point deadline);

    const bool live_;
    std::unique_ptr<X11Connection> connection_;
    Atoms atoms_{};
    std::function<void(const std::vector<std::uint32_t>&)> beforePropertyReads_;
    std::uint64_t requestsLastCall_ = 0;
    // The live copy: valid only while no event since its read matters.
    Snapshot copy_;
    WindowEntries entries_;  // what copy_ gives, made once per read
    bool copyValid_ = false;
    std::unordered_set<xcb_window_t> watched_, childrenWatched_;
};

X11WindowList& windowList() {
    static X11WindowList owner(true);
    return owner;
}

bool X11WindowList::connect(const std::string& display, SteadyClock::time_point deadline) {
    connection_ = X11Connection::open(display, deadline);
    if (connection_ && !internAtoms(deadline)) connection_.reset();
    if (connection_ && live_) {
        // Before anything is read: the top-level windows, their stacking,
        // and the manager's lists.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_->get(), connection_->root(), XCB_CW_EVENT_MASK, &mask);
    }
    return connection_ != nullptr;
}

bool X11WindowList::internAtoms(SteadyClock::time_point deadline) {
    const X11Connection::Call call(*connection_, deadline);
    xcb_connection_t* c = connection_->get();
    std::array<unsigned int, atomCount> requests{};
    for (std::size_t i = 0; i < atomCount; ++i)
        requests[i] =
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]).sequence;
    if (!connection_->flush()) return false;
    for (std::size_t i = 0; i < atomCount; ++i) {
        const std::optional<void*> reply = connection_->awaitReply(requests[i], deadline);
        XcbReply<xcb_intern_atom_reply_t> atom(static_cast<xcb_intern_atom_reply_t*>(reply.value_or(nullptr)));
        if (!atom) return false;
        atoms_[i] = atom->atom;
    }
    return true;
}

Outcome X11WindowList::describeWindows(const std::vector<xcb_window_t>& windows, Snapshot& snapshot,
                                       SteadyClock::time_point deadline) {
    xcb_connection_t* c = connection_->get();
    const Atoms& atoms = atoms_;
    std::vector<std::array<unsigned int, requestCount>> sent(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const xcb_window_t w = windows[i];
        watch(w, childrenWatched_.count(w) != 0);
        auto& s = sent[i];
        s[attributes] = xcb_get_window_attributes(c, w).sequence;
        s[netName] = xcb_get_property(c, 0, w, atoms[netWmName], XCB_GET_PROPERTY_TYPE_ANY, 0, kTextLongs).sequence;
        s[wmName] = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTextLongs).sequence;
        s[wmClass] = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, kClassLongs).sequence;
        s[pid] = xcb_get_property(c, 0, w, atoms[netWmPid], XCB_ATOM_CARDINAL, 0, 1).sequence;
        s[clientMachine] =
            xcb_get_property(c, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 64).sequence;
        s[windowType] = xcb_get_property(c, 0, w, atoms[netWmWindowType], XCB_ATOM_ATOM, 0, kAtomListLongs).sequence;
        s[icccmState] = xcb_get_property(c, 0, w, atoms[wmState], atoms[wmState], 0, 2).sequence;
    }
    if (!connection_->flush()) return Outcome::broken;

    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::array<XcbReply<void>, requestCount> replies;
        for (std::size_t r = 0; r < requestCount; ++r) {
            const std::optional<void*> reply = connection_->awaitReply(sent[i][r], deadline);
            if (!reply) {
                // Nothing more will be read on this connection; it is dropped.
                return failure();
            }
            replies[r].reset(*reply);
        }
        auto property = [&](Request r) {
            return valueOf(static_cast<const xcb_get_property_reply_t*>(replies[r].get()));
        };
        const auto* attrs = static_cast<const xcb_get_window_attributes_reply_t*>(replies[attributes].get());
        if (!attrs) continue;                                        // the window went away while we read it
        if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;  // shows nothing

        const std::vector<std::uint32_t> icccm = cardinals(property(icccmState), atoms[wmState]);
        WindowRecord record;
        record.id = windows[i];
        record.mapState = attrs->map_state;
        record.iconic = !icccm.empty() && icccm[0] == 3;  // IconicState
        record.role.type = windowTypeOf(atoms, cardinals(property(windowType), XCB_ATOM_ATOM));
        record.role.overrideRedirect = attrs->override_redirect != 0;

        record.title = textOf(atoms, property(netName));
        if (!record.title) record.title = textOf(atoms, property(wmName));
        if (record.title) {
            // Whatever clients do, the titles kept in all stay bounded.
            if (snapshot.titleBytes + record.title->size() > kTitleBytesInAll)
                record.title = std::string(utf8Prefix(*record.title, kTitleBytesPastBound));
            snapshot.titleBytes += record.title->size();
        }

        if (const auto cls = property(wmClass); cls && cls->format == 8)
            if (const auto part = wmClassClassPart(cls->bytes))
                record.classOwner = x11Text(textTypeOf(atoms, cls->type), *part);
        if (record.classOwner && record.classOwner->empty()) record.classOwner.reset();

        // A pid means something here only when the client runs on this host.
        const std::vector<std::uint32_t> pids = cardinals(property(pid), XCB_ATOM_CARDINAL);
        if (!pids.empty() && pids[0] > 0 &&
            pids[0] <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            const std::optional<std::string> machine = textOf(atoms, property(clientMachine));
            if (!machine || machine->empty() || *machine == connection_->hostname())
                record.pid = static_cast<int>(pids[0]);
        }
        snapshot.windows.push_back(std::move(record));
    }
    return Outcome::listed;
}

// The plain list, built from what was read: the layer, and the owner (from
// /proc when the class gives none).
WindowEntries entriesOf(const Snapshot& snapshot) {
    auto entries = std::make_shared<std::vector<WindowEntry>>();
    for (const WindowRecord& w : snapshot.windows) {
        if (!snapshot.managed && w.mapState == XCB_MAP_STATE_UNMAPPED && !w.iconic) continue;  // withdrawn
        WindowEntry entry;
        entry.number = w.id;
        entry.layer = x11WindowLayer(w.role);
        entry.title = w.title;
        entry.owner = w.classOwner;
        if (!entry.owner && w.pid) {
            std::string name = procProcessName(*w.pid);
            if (!name.empty()) entry.owner = std::move(name);
        }
        entry.pid = w.pid;
        entry.onScreen = w.mapState == XCB_MAP_STATE_VIEWABLE;
        entry.desktopElement = w.role.type == X11WindowType::desktop;
        entries->push_back(std::move(entry));
    }
    return entries;
}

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

Outcome X11WindowList::clientsOf(std::vector<xcb_window_t>& topLevels, SteadyClock::time_point deadline) {
    // ICCCM: the client is the window that carries WM_STATE; a manager
    // that reparents (twm, say) puts it below a frame of its own.
    xcb_connection_t* c = connection_->get();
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
            watch(p.window, descend);
            sent.emplace_back(xcb_get_property(c, 0, p.window, atoms_[wmState], atoms_[wmState], 0, 0).sequence,
                              descend ? xcb_query_tree(c, p.window).sequence : 0);
        }
        if (!connection_->flush()) return Outcome::broken;
        std::vector<Pending> next;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::optional<void*> state = connection_->awaitReply(sent[i].first, deadline);
            if (!state) return failure();
            XcbReply<xcb_get_property_reply_t> property(static_cast<xcb_get_property_reply_t*>(*state));
            XcbReply<xcb_query_tree_reply_t> tree;
            if (descend) {
                const std::optional<void*> reply = connection_->awaitReply(sent[i].second, deadline);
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
    return Outcome::listed;
}

Outcome X11WindowList::stackingOrder(std::vector<xcb_window_t>& members, const std::vector<xcb_window_t>& topLevels,
                                     SteadyClock::time_point deadline) {
    // The manager's list says which windows belong; the server's stacking
    // of the root's children (each frame standing for its client) says in
    // which order, since some managers keep their list wrong or stale.
    xcb_connection_t* c = connection_->get();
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
            else if (depth < kFrameDepth && current[i] != XCB_NONE && current[i] != connection_->root())
                asking.push_back(i);
        }
        std::vector<unsigned int> sent;
        for (std::size_t i : asking) {
            watch(current[i], false);
            sent.push_back(xcb_query_tree(c, current[i]).sequence);
        }
        if (!sent.empty() && !connection_->flush()) return Outcome::broken;
        for (std::size_t k = 0; k < asking.size(); ++k) {
            const std::optional<void*> reply = connection_->awaitReply(sent[k], deadline);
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
    return Outcome::listed;
}

// One full reading of the window list on the current connection.
Outcome X11WindowList::listWindows(Snapshot& snapshot, SteadyClock::time_point deadline) {
    xcb_connection_t* c = connection_->get();
    const Atoms& atoms = atoms_;
    snapshot = Snapshot{};
    watched_.clear();
    childrenWatched_.clear();

    const xcb_window_t root = connection_->root();
    const unsigned int check =
        xcb_get_property(c, 0, root, atoms[netSupportingWmCheck], XCB_ATOM_WINDOW, 0, 1).sequence;
    const unsigned int stacking =
        xcb_get_property(c, 0, root, atoms[netClientListStacking], XCB_ATOM_WINDOW, 0, kListLongs).sequence;
    const unsigned int clients =
        xcb_get_property(c, 0, root, atoms[netClientList], XCB_ATOM_WINDOW, 0, kListLongs).sequence;
    const unsigned int tree = xcb_query_tree(c, root).sequence;
    if (!connection_->flush()) return Outcome::broken;

    std::array<XcbReply<void>, 4> replies;
    const unsigned int sequences[] = {check, stacking, clients, tree};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::optional<void*> reply = connection_->awaitReply(sequences[i], deadline);
        if (!reply) return failure();
        replies[i].reset(*reply);
    }
    auto rootProperty = [&](std::size_t i) {
        return cardinals(valueOf(static_cast<const xcb_get_property_reply_t*>(replies[i].get())), XCB_ATOM_WINDOW);
    };

    // A window manager is running when the window it names names itself.
    bool managed = false;
    if (const std::vector<std::uint32_t> named = rootProperty(0); !named.empty() && named[0] != XCB_NONE) {
        watch(named[0], false);
        const unsigned int again =
            xcb_get_property(c, 0, named[0], atoms[netSupportingWmCheck], XCB_ATOM_WINDOW, 0, 1).sequence;
        if (!connection_->flush()) return Outcome::broken;
        const std::optional<void*> reply = connection_->awaitReply(again, deadline);
        if (!reply) return failure();
        XcbReply<xcb_get_property_reply_t> self(static_cast<xcb_get_property_reply_t*>(*reply));
        const std::vector<std::uint32_t> selfNamed = cardinals(valueOf(self.get()), XCB_ATOM_WINDOW);
        managed = !selfNamed.empty() && selfNamed[0] == named[0];
    }

    const std::vector<xcb_window_t> topLevels =
        childrenOf(static_cast<const xcb_query_tree_reply_t*>(replies[3].get()));
    snapshot.managed = managed;
    std::vector<xcb_window_t> windows;
    if (managed) {
        // Both lists are bottom first.
        const auto* present = static_cast<const xcb_get_property_reply_t*>(replies[1].get());
        windows = frontFirst(valueOf(present) ? rootProperty(1) : rootProperty(2));
        if (const Outcome result = stackingOrder(windows, topLevels, deadline); result != Outcome::listed)
            return result;
    } else {
        windows = frontFirst(topLevels);
        if (const Outcome result = clientsOf(windows, deadline); result != Outcome::listed) return result;
    }

    if (beforePropertyReads_) beforePropertyReads_(windows);
    for (std::size_t start = 0; start < windows.size(); start += kWindowsPerRound) {
        const std::vector<xcb_window_t> run(
            windows.begin() + static_cast<std::ptrdiff_t>(start),
            windows.begin() + static_cast<std::ptrdiff_t>(std::min(windows.size(), start + kWindowsPerRound)));
        const Outcome result = describeWindows(run, snapshot, deadline);
        if (result != Outcome::listed) return result;
    }
    return Outcome::listed;
}

void X11WindowList::watch(xcb_window_t window, bool children) {
    if (!live_ || window == XCB_NONE) return;
    watched_.insert(window);
    if (children) childrenWatched_.insert(window);
    const std::uint32_t mask =
        XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE |
        (childrenWatched_.count(window) ? std::uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY} : 0u);
    xcb_change_window_attributes(connection_->get(), window, XCB_CW_EVENT_MASK, &mask);
}

bool X11WindowList::relevant(const xcb_generic_event_t* event) const {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == 0) return true;  // an X error: a tracked window may be gone
    const xcb_window_t root = connection_->root();
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == root)
            return e->atom == atoms_[netSupportingWmCheck] || e->atom == atoms_[netClientListStacking] ||
                   e->atom == atoms_[netClientList];
        if (!watched_.count(e->window)) return false;
        const xcb_atom_t read[] = {atoms_[netSupportingWmCheck],
                                   atoms_[netWmName],
                                   XCB_ATOM_WM_NAME,
                                   XCB_ATOM_WM_CLASS,
                                   atoms_[netWmPid],
                                   XCB_ATOM_WM_CLIENT_MACHINE,
                                   atoms_[netWmWindowType],
                                   atoms_[wmState]};
        return std::find(std::begin(read), std::end(read), e->atom) != std::end(read);
    }
    switch (type) {
        case XCB_CREATE_NOTIFY:
        case XCB_DESTROY_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
        case XCB_CIRCULATE_NOTIFY: {
            // Each starts with the window it was selected on, then the one it is about.
            xcb_window_t on = XCB_NONE, about = XCB_NONE;
            std::memcpy(&on, reinterpret_cast<const char*>(event) + 4, 4);
            std::memcpy(&about, reinterpret_cast<const char*>(event) + 8, 4);
            if (on == root) return true;  // the top-level windows or their stacking
            if (on == about)              // a watched window itself; its geometry is not read
                return watched_.count(on) && type != XCB_CONFIGURE_NOTIFY && type != XCB_GRAVITY_NOTIFY;
            return childrenWatched_.count(on) != 0;  // below a window whose children are read
        }
        default: return false;  // not asked for, or nothing the list reads
    }
}

bool X11WindowList::drainEvents() {
    bool changed = false;
    std::size_t count = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_->get())) {
        changed = changed || ++count > kEventsPerRequest || relevant(event);
        std::free(event);
    }
    return changed;
}

std::optional<bool> X11WindowList::copyIsCurrent(SteadyClock::time_point deadline) {
    // The reply comes after every event the server made before it: a change
    // a client finished before this request has its event in the queue.
    const unsigned int barrier = xcb_get_input_focus(connection_->get()).sequence;
    if (!connection_->flush()) return std::nullopt;
    const std::optional<void*> reply = connection_->awaitReply(barrier, deadline);
    if (!reply) return std::nullopt;
    std::free(*reply);
    return !drainEvents();
}

void X11WindowList::disconnect() {
    connection_.reset();
    copyValid_ = false;
    copy_ = Snapshot{};
    entries_.reset();
}

std::optional<WindowEntries> X11WindowList::windows() {
    const SteadyClock::time_point deadline = SteadyClock::now() + kCallBudget;
    // The connection belongs to the display it was made for.
    const char* variable = std::getenv("DISPLAY");
    const std::string display = variable ? variable : "";
    if (connection_ && connection_->display() != display) disconnect();

    // A connection that broke since the last call is replaced at once, so
    // a restarted server is seen by the first call after it is back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !connection_ || connection_->broken();
        if (fresh) {
            copyValid_ = false;
            if (!connect(display, deadline)) return std::nullopt;
        }
        Outcome result = Outcome::listed;
        {
            const X11Connection::Call call(*connection_, deadline);
            std::optional<bool> current = copyValid_ ? copyIsCurrent(deadline) : std::optional<bool>(false);
            if (!current) {
                result = failure();
            } else if (!*current) {
                copyValid_ = false;
                result = listWindows(copy_, deadline);
                entries_ = result == Outcome::listed ? entriesOf(copy_) : nullptr;
                // Events that came during the read may be of changes it did
                // not see: then the next request reads again.
                if (result == Outcome::listed) copyValid_ = live_ && !drainEvents();
            }
            requestsLastCall_ = connection_->repliesAwaited();
        }
        if (result == Outcome::listed) return entries_;
        disconnect();
        if (result == Outcome::timedOut || fresh) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowEntries> x11Windows() { return windowList().windows(); }

void x11Disconnect() { windowList().disconnect(); }

std::optional<WindowEntries> x11WindowsFresh() {
    X11WindowList once(false);
    return once.windows();
}

std::uint64_t x11RequestsInLastCall() { return windowList().requestsLastCall(); }

void x11SetBeforePropertyReadsHook(std::function<void(const std::vector<std::uint32_t>&)> hook) {
    windowList().setBeforePropertyReads(std::move(hook));
}
