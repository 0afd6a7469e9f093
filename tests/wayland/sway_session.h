// A private headless sway for tests and the benchmark, with its clients.
// sway refuses to run as root, so when the tests run as root (as in CI)
// sway and every client run as the unprivileged user that .ci/install-deps
// creates (kTestUser), in a private directory owned by that user that also
// holds the runtime directory (mode 0700) and copies of our own helper
// programs (the build tree may not be readable by that user). The probe
// itself may run as either: root can reach the user's socket. Every
// process started here is stopped by its owner's destructor, and killed by
// the kernel should the test process die.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/commands.h"
#include "support/test_user.h"

// A window as sway's own tree shows it.
struct SwayWindow {
    long id = 0;  // con_id
    std::string title;
    std::string owner;  // app_id, or the X11 class
    bool focused = false;
};

class SwaySession {
public:
    struct Options {
        bool xwayland = false;
    };
    explicit SwaySession(Options options);
    SwaySession() : SwaySession(Options{}) {}
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    bool started() const { return started_; }
    const std::string& runtimeDirectory() const { return runtime_; }
    const std::string& waylandDisplay() const { return socketName_; }
    // The X display of sway's Xwayland; empty without one.
    const std::string& xDisplay() const { return xDisplay_; }
    pid_t pid() const;

    // Ends sway abruptly, as a crash would; its clients lose their connection.
    void kill();
    // Starts it again with the same runtime directory and socket name.
    bool restart();
    void pause();
    void resume();

    // The environment a client of this session gets (also the probe's,
    // plus what isolates it from other services).
    std::vector<std::string> clientEnvironment() const;
    // Starts a program as the session's user (argv[0] a path), in the
    // client environment unless another is given.
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& argv, bool pipes = false,
                                              std::optional<std::vector<std::string>> environment = {}) const;
    // A copy of one of our own programs that the session's user may run.
    std::string runnable(const std::string& path);

    // swaymsg with these arguments; its output, or nothing when it fails.
    std::optional<std::string> swaymsg(const std::vector<std::string>& arguments) const;
    // The windows in sway's tree (in tree order).
    std::vector<SwayWindow> windows() const;
    // The windows front first as sway's focus history has them: from the
    // root down, each container's children in the order of its `focus`
    // list (most recent first), those it does not list after.
    std::vector<SwayWindow> focusOrder() const;
    // Polls sway's tree until the predicate holds; false on timeout.
    template <class Predicate>
    bool waitForTree(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil([&] { return holds(windows()); }, timeout);
    }
    bool focus(long id) const;

private:
    bool start();
    std::vector<std::string> asUser(const std::vector<std::string>& argv) const;
    std::string ipcSocket() const;

    Options options_;
    std::string directory_, runtime_, config_, socketName_, xDisplay_;
    TestUser user_;
    bool started_ = false;
    std::unique_ptr<ChildProcess> sway_;
};

// Toplevels opened by our own small client (wayland_toplevel_maker.cpp),
// numbered from 0 in the order opened; they exist until this object is
// destroyed.
class Toplevels {
public:
    explicit Toplevels(SwaySession& session);
    // The helper already started, under another compositor, with its
    // standard input and output on pipes.
    explicit Toplevels(std::unique_ptr<ChildProcess> helper) : process_(std::move(helper)) {}
    ~Toplevels();
    // Each returns once the compositor has handled the change.
    bool open(const std::string& title, const std::string& appId);
    bool openMany(const std::string& title, const std::string& appId, int count);
    bool retitle(int index, const std::string& title);
    // `count` titles in a burst, then `title`.
    bool flood(int index, int count, const std::string& title);
    bool close(int index);

private:
    bool command(const std::string& line);
    std::unique_ptr<ChildProcess> process_;
};
