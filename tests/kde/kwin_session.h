// A private headless KWin (KDE Plasma's compositor, with Xwayland) for tests
// and the benchmark, run as the unprivileged test user like the sway
// fixture, and the probe installed from this build into a prefix of its own
// with `cmake --install`, as a packager would, so that KWin finds the
// desktop entry that grants the probe its window list.
//
// /usr/bin/kwin_wayland carries a file capability, which exec refuses in a
// container; a plain copy (named kwin_wayland: its platform plugin checks)
// runs. KWin reads /proc/PID/exe of a client to match it against the
// desktop entries, so the probe runs as the session's user too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/probe_process.h"
#include "support/test_user.h"

class KWinSession {
public:
    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    bool started() const { return started_; }
    // KWin's own process; -1 when it does not run.
    pid_t pid() const;
    // The installed probe, which the desktop entry names; and a copy that
    // no entry names, which KWin refuses the window list.
    const std::string& grantedProbe() const { return grantedProbe_; }
    const std::string& ungrantedProbe() const { return ungrantedProbe_; }
    // Installs a second desktop entry, one that grants the list to the
    // ungranted copy, while KWin runs.
    bool grantTheUngrantedProbe() const;

    // Ends KWin abruptly, as a crash would, and starts it again.
    void kill();
    bool restart();

    std::vector<std::string> clientEnvironment() const;
    // A program run as the session's user (argv[0] a path).
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& argv, bool pipes = false) const;
    // A copy of one of our own programs that the session's user may run.
    std::string runnable(const std::string& path);
    // Our own xdg toplevel helper (the sway tests' Toplevels) in this session.
    std::unique_ptr<ChildProcess> startToplevelHelper();
    // The probe (installed, or another copy) as the session's user, through pipes.
    std::unique_ptr<ProbeProcess> startProbe(const std::string& binary) const;
    // One answer of a probe started for it alone: a fresh read.
    std::optional<std::string> askOnce(const std::string& binary) const;

    // Makes the window with this title the active one, through KWin's own
    // scripting; false when KWin did not run the script.
    bool activate(const std::string& title);
    // KWin's own stacking, front first: the titles of the windows a task
    // bar shows, read by a KWin script; nothing when the script did not run.
    std::optional<std::vector<std::string>> stacking();

    // The major version of the installed KWin; 0 when unknown.
    static int kwinMajor();
    // The application KWin names for an X11 window of this class that no
    // desktop entry claims: 5.27 lower-cases the class, 6 keeps it.
    static std::string xOwner(const std::string& className);

private:
    bool start();
    std::vector<std::string> plasmaEnvironment() const;
    // Runs a KWin script; `six` and `windows()` are defined for it.
    bool runScript(const std::string& body);
    std::vector<std::string> asUser(const std::vector<std::string>& argv) const;

    std::string directory_, runtime_, prefix_, kwin_, grantedProbe_, ungrantedProbe_;
    std::string xDisplay_, bus_;
    TestUser user_;
    bool started_ = false;
    int scripts_ = 0;
    int stackingReads_ = 0;
    std::unique_ptr<ChildProcess> kwinProcess_;
};
