// The window list of GNOME Shell, from the probe's shell extension
// (integrations/gnome-shell) on the session bus: the shell refuses its own
// window introspection to ordinary clients.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "deadline.h"
#include "window_entry.h"

// One session bus connection, the extension's list kept current by its
// change signal on a thread of its own, and the calls that prove it. The
// process keeps one (behind gnomeShellWindows); tests make more.
class GnomeShellWindowList {
public:
    GnomeShellWindowList();
    ~GnomeShellWindowList();
    GnomeShellWindowList(const GnomeShellWindowList&) = delete;
    GnomeShellWindowList& operator=(const GnomeShellWindowList&) = delete;

    // The windows front first when the extension answers for them: its
    // name has an owner on the session bus (empty when the owner did not
    // answer by the deadline or answered something else than a list); an
    // unchanged list is the same object as last time. Nothing when there is
    // no session bus, no extension, or the extension is disabled: another
    // service answers.
    std::optional<WindowEntries> windows(SteadyClock::time_point deadline = SteadyClock::now() + kWindowListBudget);

    // Lets go of the connection: another service answers.
    void disconnect();

    // For tests and the benchmark: bus calls the last windows() made (0
    // when the extension was known to be absent, 1 when the copy was
    // current or there was none to prove, 2 when the list had to be
    // fetched after proving).
    unsigned callsInLastRequest() const;
    // For tests: the serial of the copy the signal reader keeps (0: none),
    // so that a test can wait until the reader has caught up.
    std::uint64_t copySerial() const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

// The process's own list, as above.
std::optional<WindowEntries> gnomeShellWindows(SteadyClock::time_point deadline);
void gnomeShellDisconnect();
