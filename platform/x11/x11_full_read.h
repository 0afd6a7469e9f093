// Reading the window list whole, and reading some windows again.
//
// Which windows: with an EWMH window manager that keeps a client list,
// its managed clients from _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST),
// put in the server's stacking order; otherwise (no manager, a manager
// without EWMH such as twm, or one that names itself but keeps no list,
// such as weston's X window manager) the root's top-level children, front
// first, each replaced by the client window (the one with WM_STATE) it
// frames.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"
#include "x11_atoms.h"
#include "x11_change_watch.h"
#include "x11_connection.h"
#include "x11_window_record.h"

namespace x11 {

// Everything one full read learnt.
struct Snapshot {
    bool managed = false;
    std::vector<WindowRecord> windows;  // front first
    std::size_t titleBytes = 0;
};

// Titles kept in all, whatever the number of windows; past this, each
// further title is cut to a short prefix.
constexpr std::size_t kTitleBytesInAll = 64u << 20;
constexpr std::size_t kTitleBytesPastBound = 4096;

// The title bound applied to one record joining titles of `kept` bytes.
void boundTitle(WindowRecord& record, std::size_t kept);

// Windows' replies, read together: attributes and every property of the
// table for each, or the attributes alone.
class WindowReads {
public:
    enum class What { everything, attributes };
    WindowReads(X11Connection& connection, const Atoms& atoms, What what)
        : connection_(connection), atoms_(atoms), what_(what) {}
    ~WindowReads();  // replies not taken are discarded, not kept by libxcb
    WindowReads(const WindowReads&) = delete;
    WindowReads& operator=(const WindowReads&) = delete;
    // Sends the requests for one window (flushed by the caller).
    void send(xcb_window_t window);
    // The replies for the next window sent, in order; nothing when the call
    // failed.
    std::optional<WindowReplies> next();

private:
    X11Connection& connection_;
    const Atoms& atoms_;
    const What what_;
    std::vector<unsigned int> sequences_;
    std::size_t at_ = 0;
    std::vector<XcbReply<void>> held_;  // what the last replies point into
};

class FullRead {
public:
    // `watch` is null for a read that is not kept.
    FullRead(X11Connection& connection, const Atoms& atoms, ChangeWatch* watch,
             const std::function<void(const std::vector<std::uint32_t>&)>& beforePropertyReads)
        : connection_(connection), atoms_(atoms), watch_(watch), beforePropertyReads_(beforePropertyReads) {}
    Outcome read(Snapshot& snapshot);

private:
    Outcome describeWindows(const std::vector<xcb_window_t>& windows, Snapshot& snapshot);
    // Each top-level window replaced by the client it frames, if any.
    Outcome clientsOf(std::vector<xcb_window_t>& topLevels);
    // The manager's windows put in the order the server stacks them.
    Outcome stackingOrder(std::vector<xcb_window_t>& members, const std::vector<xcb_window_t>& topLevels);
    Outcome failure() { return connection_.timedOut() ? Outcome::unresponsive : Outcome::broken; }
    void watch(xcb_window_t window, bool children, bool listed) {
        if (watch_) watch_->watch(window, children, listed);
    }

    X11Connection& connection_;
    const Atoms& atoms_;
    ChangeWatch* const watch_;
    const std::function<void(const std::vector<std::uint32_t>&)>& beforePropertyReads_;
};

}  // namespace x11
