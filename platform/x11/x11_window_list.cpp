// The window list from an X11 server (and the X11 windows of a Wayland
// session, through XWayland), read over xcb.
//
// The process keeps one connection (x11_connection.h), every wait on it
// bounded by one deadline per call, and a copy of the list read on it
// (x11_full_read.h), fed by the server's events as they come
// (x11_change_watch.h). Each call proves the copy current with one round
// trip: the barrier (GetInputFocus), whose reply comes after every event
// the server made before it, sent together with the properties of the
// windows whose events marked them. A window made override-redirect sends
// no event: the server's RECORD extension tells us of each such change
// (x11_record_watch.h), and where it cannot, the barrier goes with the
// attributes of every listed window instead. Anything the events
// cannot explain means a full read. When the connection breaks, the next
// call makes a new one, so a restarted server is seen without restarting
// the program.
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "procfs.h"
#include "x11_change_watch.h"
#include "x11_connect_gate.h"
#include "x11_connection.h"
#include "x11_full_read.h"
#include "x11_record_watch.h"
#include "x11_window_list.h"
#include "x11_window_list_hooks.h"
#include "x11_window_record.h"

namespace x11 {
namespace {

// The plain list, built from what was read: the kind, and the owner (from
// /proc when the class gives none).
WindowEntries entriesOf(const Snapshot& snapshot) {
    auto entries = std::make_shared<std::vector<WindowEntry>>();
    for (const WindowRecord& w : snapshot.windows) {
        if (!snapshot.managed && w.attributes.mapState == XCB_MAP_STATE_UNMAPPED && !w.iconic) continue;  // withdrawn
        WindowEntry entry;
        entry.number = w.id;
        entry.kind = x11WindowKind(X11WindowRole{w.type, w.attributes.overrideRedirect});
        entry.title = w.title;
        entry.owner = w.classOwner;
        if (!entry.owner && w.pid) {
            std::string name = procProcessName(*w.pid);
            if (!name.empty()) entry.owner = std::move(name);
        }
        entry.pid = w.pid;
        entry.onScreen = w.attributes.mapState == XCB_MAP_STATE_VIEWABLE;
        entries->push_back(std::move(entry));
    }
    return entries;
}

// What proving the live copy came to: it is current (and published when
// it changed), only a full read will do, or the call failed.
struct Proof {
    enum class Verdict { current, readWhole, failed };
    Verdict verdict;
    Outcome failure = Outcome::answered;  // unresponsive or broken, when failed
};
constexpr Proof kCurrent{Proof::Verdict::current};
constexpr Proof kReadWhole{Proof::Verdict::readWhole};
Proof failedWith(Outcome outcome) { return {Proof::Verdict::failed, outcome}; }

// The one owner of the layer's state: the connection and, when live, the
// copy of what was read on it, kept current by the server's events.
class X11WindowList {
public:
    explicit X11WindowList(bool live) : live_(live) {}
    ~X11WindowList() { disconnect(); }
    std::optional<WindowEntries> windows(SteadyClock::time_point deadline);
    void disconnect();
    std::uint64_t requestsLastCall() const { return requestsLastCall_; }
    std::uint64_t roundTripsLastCall() const { return roundTripsLastCall_; }
    std::uint64_t connectAttempts() const { return connectAttempts_; }
    std::uint64_t eventsTaken() { return watch_ ? watch_->eventsApplied() : 0; }
    void setBeforePropertyReads(std::function<void(const std::vector<std::uint32_t>&)> hook) {
        beforePropertyReads_ = std::move(hook);
    }

private:
    // Answered, or what connecting came to (absent: nobody listens there).
    Outcome connect(const std::string& display, SteadyClock::time_point deadline);
    bool internAtoms(SteadyClock::time_point deadline);
    // The barrier round trip (and a second one for windows whose events
    // were still on their way when the call began).
    Proof bringUpToDate(SteadyClock::time_point deadline);
    enum class Reread { unchanged, changed, windowGone, failed };
    // The windows' records read again into the copy.
    Reread reread(WindowReads& reads, const std::vector<xcb_window_t>& windows);
    Outcome failure() { return connection_->timedOut() ? Outcome::unresponsive : Outcome::broken; }
    void publish(WindowEntries fresh);

    const bool live_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<ChangeWatch> watch_;   // reads connection_: goes first
    std::unique_ptr<RecordWatch> record_;  // marks windows in watch_: goes before it
    bool recordTried_ = false;             // once per connection
    Atoms atoms_{};
    ConnectGate gate_;
    std::function<void(const std::vector<std::uint32_t>&)> beforePropertyReads_;
    std::uint64_t requestsLastCall_ = 0, roundTripsLastCall_ = 0, connectAttempts_ = 0;
    // The live copy: valid while the events since its read explain every change.
    Snapshot copy_;
    WindowEntries entries_;  // what copy_ gives
    bool copyValid_ = false;
};

X11WindowList& windowList() {
    static X11WindowList owner(true);
    return owner;
}

Outcome X11WindowList::connect(const std::string& display, SteadyClock::time_point deadline) {
    ++connectAttempts_;
    X11Connection::Opened opened = X11Connection::open(display, deadline);
    if (!opened.connection) return opened.outcome;
    connection_ = std::move(opened.connection);
    if (!internAtoms(deadline)) {
        connection_.reset();
        return Outcome::broken;
    }
    if (live_) {
        // Without a thread to read them, events would pile up: then every
        // call reads everything, and nothing is asked to be told.
        auto watch = std::make_unique<ChangeWatch>(*connection_, atoms_);
        if (watch->start()) {
            // Before anything is read: the top-level windows, their
            // stacking, and the manager's lists.
            const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(connection_->get(), connection_->root(), XCB_CW_EVENT_MASK, &mask);
            watch_ = std::move(watch);
        }
    }
    return Outcome::answered;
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
        const std::optional<void*> reply = connection_->awaitReply(requests[i]);
        XcbReply<xcb_intern_atom_reply_t> atom(static_cast<xcb_intern_atom_reply_t*>(reply.value_or(nullptr)));
        if (!atom) return false;
        atoms_[i] = atom->atom;
    }
    return true;
}

X11WindowList::Reread X11WindowList::reread(WindowReads& reads, const std::vector<xcb_window_t>& windows) {
    Reread result = Reread::unchanged;
    for (xcb_window_t w : windows) {
        const std::optional<WindowReplies> replies = reads.next();
        if (!replies) return Reread::failed;
        std::optional<WindowRecord> record = windowRecordOf(w, *replies, atoms_, connection_->hostname());
        if (!record) return Reread::windowGone;
        const auto kept =
            std::find_if(copy_.windows.begin(), copy_.windows.end(), [&](const WindowRecord& r) { return r.id == w; });
        if (kept == copy_.windows.end()) continue;  // marked, then left out by a full read
        copy_.titleBytes -= kept->title ? kept->title->size() : 0;
        boundTitle(*record, copy_.titleBytes);
        copy_.titleBytes += record->title ? record->title->size() : 0;
        if (*record != *kept) {
            *kept = std::move(*record);
            result = Reread::changed;
        }
    }
    return result;
}

Proof X11WindowList::bringUpToDate(SteadyClock::time_point deadline) {
    xcb_connection_t* c = connection_->get();
    const CopyDoubts doubts = watch_->doubts();
    if (doubts.rebuild) return kReadWhole;

    // One batch: every listed window's attributes (unless the record watch
    // tells their changes), the marked windows' properties, then the
    // barrier, with the record watch's marker before it.
    WindowReads attributes(*connection_, atoms_, WindowReads::What::attributes);
    if (!record_)
        for (const WindowRecord& w : copy_.windows) attributes.send(w.id);
    WindowReads marked(*connection_, atoms_, WindowReads::What::everything);
    for (xcb_window_t w : doubts.rereads) marked.send(w);
    watch_->quiet(doubts.noisy);
    const std::uint64_t marker = record_ ? record_->sendMarker() : 0;
    const unsigned int barrier = xcb_get_input_focus(c).sequence;
    if (!connection_->flush()) return failedWith(Outcome::broken);
    // Leaving before the barrier's reply is read: libxcb is told not to keep it.
    const auto withoutBarrier = [&](Proof proof) {
        xcb_discard_reply(c, barrier);
        return proof;
    };

    bool changed = false;
    if (!record_)
        for (WindowRecord& w : copy_.windows) {
            const std::optional<WindowReplies> replies = attributes.next();
            if (!replies) return withoutBarrier(failedWith(failure()));
            if (!replies->attributes) return withoutBarrier(kReadWhole);  // gone
            if (*replies->attributes != w.attributes) {
                w.attributes = *replies->attributes;
                changed = true;
            }
        }
    const Reread first = reread(marked, doubts.rereads);
    if (first == Reread::failed) return withoutBarrier(failedWith(failure()));
    if (first == Reread::windowGone) return withoutBarrier(kReadWhole);
    changed = changed || first == Reread::changed;
    const std::optional<void*> focus = connection_->awaitReply(barrier);
    if (!focus) return failedWith(failure());
    std::free(*focus);
    // Every change the server made before the barrier has been recorded
    // once the marker has come through. A recording that stopped is let go:
    // the attributes are read on every call from now on, and once in full now.
    if (record_ && !record_->awaitMarker(marker, deadline)) {
        record_.reset();
        return kReadWhole;
    }

    // Every event made before the barrier is queued now. What was read in
    // this batch was read after the call began and is current; windows
    // marked by events still on their way when it began are read now.
    watch_->settled(doubts.rereads, doubts.mark);
    watch_->takeQueued();
    const CopyDoubts late = watch_->doubts();
    if (late.rebuild) return kReadWhole;
    std::vector<xcb_window_t> lateRereads;
    std::set_difference(late.rereads.begin(), late.rereads.end(), doubts.rereads.begin(), doubts.rereads.end(),
                        std::back_inserter(lateRereads));
    if (!lateRereads.empty()) {
        WindowReads again(*connection_, atoms_, WindowReads::What::everything);
        for (xcb_window_t w : lateRereads) again.send(w);
        if (!connection_->flush()) return failedWith(Outcome::broken);
        const Reread second = reread(again, lateRereads);
        if (second == Reread::failed) return failedWith(failure());
        if (second == Reread::windowGone) return kReadWhole;
        changed = changed || second == Reread::changed;
        watch_->settled(lateRereads, late.mark);
    }
    if (changed) publish(entriesOf(copy_));
    return kCurrent;
}

void X11WindowList::publish(WindowEntries fresh) {
    // An unchanged list is handed out as the same object.
    if (!entries_ || !fresh || *entries_ != *fresh) entries_ = std::move(fresh);
}

void X11WindowList::disconnect() {
    record_.reset();
    recordTried_ = false;
    watch_.reset();
    connection_.reset();
    copyValid_ = false;
    copy_ = Snapshot{};
    entries_.reset();
}

std::optional<WindowEntries> X11WindowList::windows(SteadyClock::time_point deadline) {
    // The connection belongs to the display it was made for.
    const char* variable = std::getenv("DISPLAY");
    const std::string display = variable ? variable : "";
    if (connection_ && connection_->display() != display) disconnect();

    // A connection that broke since the last call is replaced at once, so
    // a restarted server is seen by the first call after it is back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !connection_ || connection_->broken();
        if (fresh) {
            disconnect();
            if (!gate_.worthTrying(display)) return std::nullopt;
            if (const Outcome made = connect(display, deadline); made != Outcome::answered) {
                gate_.failed(display, made == Outcome::absent);
                return std::nullopt;
            }
            gate_.succeeded();
        }
        Outcome result = Outcome::answered;
        if (watch_) watch_->beginCall();
        {
            const X11Connection::Call call(*connection_, deadline);
            if (watch_ && !recordTried_) {
                // A new connection: before its first full read, so no change
                // falls between the two.
                recordTried_ = true;
                ChangeWatch* watch = watch_.get();
                record_ = RecordWatch::start(
                    *connection_, [watch](xcb_window_t window) { watch->markChanged(window); }, deadline);
            }
            bool readWhole = !copyValid_;
            if (!readWhole) {
                const Proof proof = bringUpToDate(deadline);
                readWhole = proof.verdict == Proof::Verdict::readWhole;
                if (proof.verdict == Proof::Verdict::failed) result = proof.failure;
            }
            if (readWhole) {
                copyValid_ = false;
                result = FullRead(*connection_, atoms_, watch_.get(), beforePropertyReads_).read(copy_);
                if (result == Outcome::answered) {
                    publish(entriesOf(copy_));
                    // Events that came during the read have been applied
                    // (or are, at the end of this call): a change it did
                    // not see is left marked.
                    copyValid_ = watch_ != nullptr;
                }
            }
            requestsLastCall_ = connection_->repliesAwaited();
            roundTripsLastCall_ = connection_->roundTrips();
        }
        if (watch_) watch_->endCall();
        if (result == Outcome::answered) return entries_;
        disconnect();
        if (result == Outcome::unresponsive || fresh) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace
}  // namespace x11

// With nothing left of the budget the copy is not put to a wait it cannot
// win: a call cut short would cost it a full read.
std::optional<WindowEntries> x11Windows(SteadyClock::time_point deadline) {
    if (SteadyClock::now() >= deadline) return std::nullopt;
    return x11::windowList().windows(deadline);
}

void x11Disconnect() { x11::windowList().disconnect(); }

std::optional<WindowEntries> x11WindowsFresh() {
    x11::X11WindowList once(false);
    return once.windows(SteadyClock::now() + kWindowListBudget);
}

std::uint64_t x11RequestsInLastCall() { return x11::windowList().requestsLastCall(); }

std::uint64_t x11RoundTripsInLastCall() { return x11::windowList().roundTripsLastCall(); }

std::uint64_t x11ConnectAttempts() { return x11::windowList().connectAttempts(); }

std::uint64_t x11EventsTaken() { return x11::windowList().eventsTaken(); }

void x11SetBeforePropertyReadsHook(std::function<void(const std::vector<std::uint32_t>&)> hook) {
    x11::windowList().setBeforePropertyReads(std::move(hook));
}
