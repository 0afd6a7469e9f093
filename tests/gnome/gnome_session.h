// A private headless GNOME Shell (Wayland, with XWayland) for tests and the
// benchmark, with the probe installed by `cmake --install` into a prefix of
// its own and the window-list extension taken from there, as a packager's
// install provides it (XDG_DATA_DIRS names the prefix's share/).
//
// gnome-shell, like sway, is run as the unprivileged user kTestUser when
// the tests run as root, in a private directory owned by that user with
// its own runtime directory (mode 0700), its own session bus (which also
// lets root connect, so that the probe may run as either) and a private
// system bus that allows everything: the shell's startup dies without a
// system bus, and hangs on a deny-by-default one. Each daemon runs in a
// process group of its own, so services the bus activated (dconf, the
// accessibility bus) end with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/commands.h"
#include "support/test_user.h"

inline constexpr const char* kExtensionUuid = "window-list@probe.github.io";

// A window as the extension lists it, read with busctl: the shell's own
// answer, independent of the probe's client.
struct ShellWindow {
    std::string title, wmClass;
    bool focused = false;
};

class GnomeSession {
public:
    enum class Extension { enabled, disabled, missing };
    explicit GnomeSession(Extension extension = Extension::enabled);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    bool started() const { return started_; }
    const std::string& runtimeDirectory() const { return runtime_; }
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    const std::string& xDisplay() const { return xDisplay_; }
    std::string sessionBusAddress() const { return "unix:path=" + runtime_ + "/bus"; }

    // The environment of the session's clients (and of the probe).
    std::vector<std::string> clientEnvironment() const;
    // Points this process (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
    // WAYLAND_DISPLAY, DISPLAY, XAUTHORITY) at the session.
    void exportToThisProcess() const;

    // Starts a program as the session's user (argv[0] a path).
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extraEnvironment = {},
                                              bool pipes = false) const;
    // A GTK window on Wayland (zenity), and an X window through XWayland
    // (xterm), each with the given title.
    std::unique_ptr<ChildProcess> zenity(const std::string& title) const;
    std::unique_ptr<ChildProcess> xterm(const std::string& title) const;
    // A copy of one of our own programs that the session's user may run.
    std::string runnable(const std::string& path);

    // busctl with these arguments on the session bus, as the user; its
    // output, or nothing when it fails.
    std::optional<std::string> busctl(const std::vector<std::string>& arguments) const;
    // The extension's list as busctl reads it, front first; nothing when it
    // does not answer.
    std::optional<std::vector<ShellWindow>> shellWindows() const;
    // Polls the extension's list until the predicate holds.
    template <class Predicate>
    bool waitForWindows(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil(
            [&] {
                const auto windows = shellWindows();
                return windows && holds(*windows);
            },
            timeout);
    }
    // The extension's serial, read with busctl; nothing when it does not
    // answer.
    std::optional<std::uint64_t> serial() const;
    // Waits until the serial stays the same across two reads: the shell has
    // finished reacting (a new window also moves the focus and the stack).
    std::optional<std::uint64_t> settledSerial() const;
    // xdotool on the session's X display: activates the X window with
    // this title (true once the shell has it in front, asked again within
    // the patience given), or renames it. A refusal prints what the shell
    // had in front and the end of its log.
    bool activateX(const std::string& title, std::chrono::seconds patience = std::chrono::seconds(40)) const;
    bool renameX(const std::string& title, const std::string& newTitle) const;

    bool enableExtension() const;
    bool disableExtension() const;
    // Whether the extension's name has an owner on the session bus.
    bool extensionServing() const;

    // Ends the shell abruptly (its clients lose their display), then
    // starts it again on the same buses.
    void killShell();
    bool startShell();
    // Stops and continues the shell (SIGSTOP, SIGCONT).
    void pauseShell();
    void resumeShell();

private:
    bool start(Extension extension);
    bool installProbe();
    std::vector<std::string> asUser(const std::vector<std::string>& argv) const;
    std::vector<std::string> shellEnvironment() const;
    bool findXwayland();
    std::optional<std::string> xtermWindow(const std::string& title) const;

    std::string directory_, runtime_, prefix_, waylandDisplay_, xDisplay_, xAuthority_;
    Extension extension_ = Extension::enabled;
    TestUser user_;
    bool started_ = false;
    std::unique_ptr<ChildProcess> systemBus_, sessionBus_, shell_;
};

// Native Wayland toplevels of our own small client (tests/wayland), far
// cheaper than a GTK app each, numbered from 0 in the order opened (app id
// "probe.test"); each call returns once the shell has handled it.
class GnomeToplevels {
public:
    explicit GnomeToplevels(GnomeSession& session);
    ~GnomeToplevels();
    bool open(const std::string& title);
    bool retitle(int index, const std::string& title);
    bool close(int index);

private:
    bool command(const std::string& line);
    std::unique_ptr<ChildProcess> process_;
};
