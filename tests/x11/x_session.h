// Private X sessions for tests and the benchmark: an Xvfb on a free display
// number, optionally openbox on it, and windows made by the helper program.
// Every process started here is stopped by its owner's destructor, and is
// killed by the kernel if the test process itself dies.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

// The atom named `name` on the connection; XCB_NONE when it cannot be had.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name);

class XServer {
public:
    // Starts Xvfb on a display number that no other server uses. With an
    // authority file, the server requires its cookie; `arguments` are added
    // to its command line.
    explicit XServer(std::string authorityFile = {}, std::vector<std::string> arguments = {});
    ~XServer();

    bool started() const { return started_; }
    int number() const { return number_; }
    std::string display() const { return ":" + std::to_string(number_); }
    const std::string& authority() const { return authority_; }
    // Ends the server abruptly, as a crash would.
    void kill();
    // Starts it again on the same display number; false when it does not come up.
    bool restart();
    void pause();
    void resume();
    pid_t pid() const;

private:
    bool startOn(int number);
    int number_ = -1;
    bool started_ = false;
    std::string authority_;
    std::vector<std::string> arguments_;
    std::unique_ptr<ChildProcess> process_;
};

// The resident memory of a process (VmRSS), in KiB; -1 when unknown.
long residentKiB(pid_t pid);

// A window manager on a server, until destroyed: openbox (EWMH, keeps a
// stacking list) or twm (no EWMH; reparents each client into a frame).
enum class ManagerKind { openbox, twm };
class WindowManager {
public:
    explicit WindowManager(const XServer& server, ManagerKind kind = ManagerKind::openbox);
    ~WindowManager();
    bool started() const { return started_; }

private:
    std::string home_;
    std::unique_ptr<ChildProcess> process_;
    bool started_ = false;
};

// Windows made by the helper program from description lines (see
// x11_window_maker.cpp); they exist until this object is destroyed.
class TestWindows {
public:
    TestWindows(const XServer& server, const std::vector<std::string>& descriptions);
    // The helper in one of its endless modes (see x11_window_maker.cpp):
    // "churn" (windows appearing and vanishing constantly), "flood" (one
    // title, up to 256 KiB, rewritten in a tight loop), "retitle" (a short
    // title so rewritten), "burst" (10 000 windows at a time).
    static TestWindows churning(const XServer& server, std::string_view mode = "churn");
    ~TestWindows();
    TestWindows(TestWindows&&) = default;
    TestWindows& operator=(TestWindows&&) = default;

    bool ready() const { return ready_; }
    const std::vector<std::uint32_t>& ids() const { return ids_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    explicit TestWindows(const XServer& server);
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::uint32_t> ids_;
    bool ready_ = false;
};

// Bytes as lower-case hex, for window descriptions.
std::string hex(std::string_view bytes);
// WM_CLASS bytes ("instance\0class\0") as hex, for window descriptions.
std::string classBytes(const std::string& instance, const std::string& cls);

// What the X layer promises: every call ends within this budget.
constexpr std::chrono::milliseconds kXCallBudget{500};
// What a loaded 2-core machine may add to it. Under AddressSanitizer every
// allocation costs several times more, and a request that reads 10 000
// windows or takes tens of thousands of events allocates for each.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kLoadMargin{800};
#elif defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer (a Debug build) every memory access is checked:
// the probe's own work on a 256 KiB title (the CoreFoundation string and
// the JSON line, byte by byte) takes seconds, and a full read of 10 000
// windows outlives the X layer's 500 ms. That run is for races; the
// release run holds the budget.
constexpr std::chrono::milliseconds kLoadMargin{4000};
#else
constexpr std::chrono::milliseconds kLoadMargin{300};
#endif

// A window-list property of the root (e.g. _NET_CLIENT_LIST_STACKING),
// read on a connection of its own; empty when absent.
std::vector<std::uint32_t> rootWindowList(const XServer& server, const std::string& property);

// The environment of a probe that can reach this display and nothing else.
std::vector<std::string> probeEnvironment(const std::string& runtimeDirectory, const std::string& display);

// True when a listening socket can be made for this display number: no
// lock file, no socket file, no abstract socket of that name.
bool displayNumberFree(int number);
