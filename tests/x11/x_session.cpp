/*
 * Runs X servers, window managers and helper windows as child processes for tests, and calls each
 * one started or ready only after it has been seen to work. A server comes first: the manager and
 * window classes take its display and authority file to build their child's environment, so it has
 * to be running before they are made. Server and manager readiness is found by polling over a
 * short-lived xcb connection until a deadline, while the window helper reports through its output.
 * Failures to start don't throw but leave a flag false for the test to check. Each destructor
 * stops the child it still holds.
 */
#include "x11/x_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/probe_process.h"

namespace {

using namespace std::chrono_literals;

// lstat looks at the entry itself, so a dangling symbolic link also counts as existing.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Returns an empty list when the request fails, the property is missing or its type is not WINDOW,
// since the server sends no value on a type mismatch. The length asked for is in 4-byte units, so
// up to 65536 windows fit.
std::vector<std::uint32_t> windowList(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
    std::vector<std::uint32_t> out;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr);
    if (reply && reply->format == 32) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // xcb gives the value's length in bytes, hence the division by 4 to get a count of
        // windows.
        out.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
}

// A small window mapped on the root, for a manager to take on.
xcb_window_t mapTrialWindow(xcb_connection_t* c, const xcb_screen_t* screen) {
    const xcb_window_t trial = xcb_generate_id(c);
    // With no attributes given, override-redirect stays off, which is what lets a window manager
    // intercept the mapping below.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, trial, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, trial);
    // Neither request has a reply to wait for, so without the flush they could sit in the output
    // buffer.
    xcb_flush(c);
    return trial;
}

// A window manager is ready when it manages a window mapped now. Openbox
// names itself on the root before it is ready, and a window mapped in
// between is never managed, so a trial window is mapped until one is.
bool windowManagerManages(const std::string& display, std::chrono::steady_clock::time_point deadline) {
    // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
    // disconnect at the end is due in both cases.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ready = false;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_atom_t check = internAtom(c, "_NET_SUPPORTING_WM_CHECK"), clients = internAtom(c, "_NET_CLIENT_LIST");
        while (!ready && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c)) {
            const std::vector<std::uint32_t> named = windowList(c, screen->root, check);
            // EWMH has the root name a window that names itself: if the root gives {5}, window 5
            // must give {5} as well. A property left by a manager that has gone fails this,
            // because its window no longer answers.
            if (named.empty() || windowList(c, named[0], check) != named) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const xcb_window_t trial = mapTrialWindow(c, screen);
            // Each trial gets 25 looks 20 ms apart, about half a second, before a new window
            // replaces it. The deadline is not checked in here, so the call can run past it by
            // roughly that much.
            for (int i = 0; i < 25 && !ready; ++i) {
                const std::vector<std::uint32_t> managed = windowList(c, screen->root, clients);
                ready = std::find(managed.begin(), managed.end(), trial) != managed.end();
                if (!ready) std::this_thread::sleep_for(20ms);
            }
            xcb_destroy_window(c, trial);
            // The focus itself is of no interest. Waiting for a reply makes sure the server has
            // handled the destroy before the next trial or the disconnect.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
    }
    xcb_disconnect(c);
    return ready;
}

// A manager without EWMH is ready when a window mapped now is given a
// WM_STATE (and, by twm, a frame around it).
bool framesWindows(const std::string& display, std::chrono::steady_clock::time_point deadline) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ready = false;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_atom_t state = internAtom(c, "WM_STATE");
        while (!ready && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c)) {
            const xcb_window_t trial = mapTrialWindow(c, screen);
            for (int i = 0; i < 25 && !ready; ++i) {
                // Presence alone matters, so any type is accepted. For a missing property the
                // server still replies, but with type None, which the next line tells apart.
                xcb_get_property_reply_t* reply = xcb_get_property_reply(
                    c, xcb_get_property(c, 0, trial, state, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
                ready = reply && reply->type != XCB_NONE;
                std::free(reply);
                if (!ready) std::this_thread::sleep_for(20ms);
            }
            xcb_destroy_window(c, trial);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
    }
    xcb_disconnect(c);
    return ready;
}

}  // namespace

// Creates the atom if the server doesn't know it yet, so None comes back only when the request
// fails. Each call waits for a round trip.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// ---- XServer ------------------------------------------------------------

bool displayNumberFree(int number) {
    const std::string n = std::to_string(number);
    // A leftover lock or socket file also rules the number out, even if no server is behind it.
    if (exists("/tmp/.X" + n + "-lock") || exists("/tmp/.X11-unix/X" + n)) return false;
    // Xvfb also binds the abstract socket of that name on Linux.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + n;
    // Copying from the second byte leaves a leading zero, which marks an abstract name. Every byte
    // within the address length belongs to such a name, so the length passed to bind must be
    // exact: for X200 that is 2 + 1 + 19 = 22. Nothing is left on disk, and the name is free again
    // once the descriptor is closed.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    ::close(fd);
    return free;
}

XServer::XServer(std::string authorityFile, std::vector<std::string> arguments)
    : authority_(std::move(authorityFile)), arguments_(std::move(arguments)) {
    // Spread parallel test processes over different numbers, then look for
    // a free one; a number taken between the check and the start just
    // makes that server fail, and the next number is tried.
    int candidate = 200 + static_cast<int>(::getpid() % 400);
    // Process 12345 starts at 200 + 345 = 545 and tries at most 40 numbers in a row. If none
    // works, the object exists with started_ false.
    for (int attempts = 0; attempts < 40 && !started_; ++attempts, ++candidate)
        if (displayNumberFree(candidate)) started_ = startOn(candidate);
}

XServer::~XServer() {
    if (process_) process_->stop();
}

// Starts the server on the given number and waits up to 15 seconds. On failure no process is left,
// but number_ keeps the number tried.
bool XServer::startOn(int number) {
    // Without -noreset the server would reset itself when its last client leaves, and the probe
    // connection below is often just that.
    std::vector<std::string> argv = {
        "/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset"};
    if (!authority_.empty()) {
        argv.push_back("-auth");
        argv.push_back(authority_);
    }
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    number_ = number;
    // Ready once a client completes the handshake (with the cookie, if any).
    const std::string display = ":" + std::to_string(number);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // A server that exits early, say because another took the number, ends the wait at once
    // instead of using up the 15 seconds.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        if (exists("/tmp/.X11-unix/X" + std::to_string(number))) {
            const char* previous = std::getenv("XAUTHORITY");
            // The value is copied because the setenv below may invalidate the pointer getenv
            // returned.
            const std::string saved = previous ? previous : "";
            // libxcb finds the cookie file through this process's own environment, so the variable
            // is switched just for the connection attempt. Afterwards it is put back, or removed
            // if it was not set before.
            if (!authority_.empty()) ::setenv("XAUTHORITY", authority_.c_str(), 1);
            xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
            const bool ok = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            if (!authority_.empty()) {
                if (previous)
                    ::setenv("XAUTHORITY", saved.c_str(), 1);
                else
                    ::unsetenv("XAUTHORITY");
            }
            if (ok) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    process_->stop();
    process_.reset();
    return false;
}

// Ends the server without giving it a chance to clean up, as in a crash. number_ is kept, so that
// restart() can bring a server back on the same display.
void XServer::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->stop();
    process_.reset();
    started_ = false;
    // A killed server leaves its lock and socket behind; they are ours.
    ::unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
    ::unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
}

// Goes straight to startOn() without asking whether the number is free, as clients expect the same
// display again.
bool XServer::restart() {
    if (process_) kill();
    started_ = startOn(number_);
    return started_;
}

pid_t XServer::pid() const { return process_ ? process_->pid() : -1; }

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line looks like "VmRSS: 5120 kB". Six characters skip the label, and strtol passes over
    // the blanks and stops before the unit, giving 5120. A process that has gone has no such file
    // and yields -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A stopped server keeps its sockets open, so clients see requests go unanswered rather than a
// broken connection.
void XServer::pause() {
    if (process_) process_->signal(SIGSTOP);
}

// The server carries on where it stopped and gets to the requests that piled up meanwhile.
void XServer::resume() {
    if (process_) process_->signal(SIGCONT);
}

// ---- WindowManager --------------------------------------------------------

WindowManager::WindowManager(const XServer& server, ManagerKind kind) {
    // HOME and the XDG directories all point into this fresh directory, which keeps the user's own
    // settings from changing how the manager behaves.
    home_ = makeTempDirectory();
    std::vector<std::string> environment{"DISPLAY=" + server.display(),
                                         "HOME=" + home_,
                                         "PATH=/usr/bin:/bin",
                                         "XDG_CONFIG_HOME=" + home_ + "/config",
                                         "XDG_CACHE_HOME=" + home_ + "/cache",
                                         "XDG_DATA_HOME=" + home_ + "/data"};
    // A server that wants a cookie gets it from the manager too.
    if (!server.authority().empty()) environment.push_back("XAUTHORITY=" + server.authority());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    if (kind == ManagerKind::openbox) {
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"}, environment);
        // The process is checked last, since it could have exited after the trial window was taken
        // on.
        started_ = windowManagerManages(server.display(), deadline) && process_->running();
        return;
    }
    // Without RandomPlacement twm waits for the user to place each window.
    const std::string config = home_ + "/twmrc";
    {
        // The inner block closes the file, and so writes it out, before twm is started to read it.
        std::ofstream file(config);
        file << "RandomPlacement\nNoGrabServer\n";
    }
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/twm", "-f", config}, environment);
    started_ = framesWindows(server.display(), deadline) && process_->running();
}

WindowManager::~WindowManager() {
    // The manager goes first because its home lies in the tree removed next.
    if (process_) process_->stop();
    removeTree(home_);
}

// ---- TestWindows ----------------------------------------------------------

TestWindows::TestWindows(const XServer& server) {
    std::vector<std::string> environment{"DISPLAY=" + server.display()};
    if (!server.authority().empty()) environment.push_back("XAUTHORITY=" + server.authority());
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{X11_WINDOW_MAKER}, environment,
                                              ChildProcess::Options{false, true, true, {}});
}

// Sends one line per window and then "go", and expects "ready" followed by the window ids in
// decimal. If the write or the answer fails, ready_ stays false and ids_ empty; a bad answer also
// fails the running test.
TestWindows::TestWindows(const XServer& server, const std::vector<std::string>& descriptions) : TestWindows(server) {
    std::string input;
    for (const std::string& line : descriptions) input += line + "\n";
    input += "go\n";
    if (!process_->write(input)) return;
    const std::optional<std::string> line = process_->readLine(60s);
    if (!line || line->rfind("ready", 0) != 0) {
        ADD_FAILURE() << "window helper: " << line.value_or("no answer");
        return;
    }
    // Index 5 is the blank after "ready". For "ready 12 34" the first round finds the next blank
    // at 8 and reads "12"; the second finds none, reads "34" to the end and stops. Ids must be
    // parted by single blanks with none trailing, as stoul throws on an empty piece.
    std::size_t at = 5;
    while (at < line->size()) {
        const std::size_t end = line->find(' ', at + 1);
        ids_.push_back(static_cast<std::uint32_t>(std::stoul(line->substr(at + 1, end - at - 1))));
        at = end == std::string::npos ? line->size() : end;
    }
    ready_ = true;
}

// Only a bare "ready" within 10 seconds counts here. No ids are read, so the list stays empty.
TestWindows TestWindows::churning(const XServer& server, std::string_view mode) {
    TestWindows windows(server);
    windows.ready_ = windows.process_->write(std::string(mode) + "\n") && windows.process_->readLine(10s) == "ready";
    return windows;
}

TestWindows::~TestWindows() {
    // An object that has been moved from may hold no process and then has nothing to end.
    if (!process_) return;
    process_->closeInput();  // the helper ends when its input does
    // The helper gets up to 5 seconds to leave by itself before it is stopped.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    process_->stop();
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as e9 would be negative and index outside the digits.
        // The cast makes it 233, which gives 14 and 9, so "e9".
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// A failed connection and a missing property both give an empty list, so a caller can't tell them
// apart.
std::vector<std::uint32_t> rootWindowList(const XServer& server, const std::string& property) {
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    std::vector<std::uint32_t> out;
    if (!xcb_connection_has_error(c))
        out = windowList(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, internAtom(c, property));
    xcb_disconnect(c);
    return out;
}

// WM_CLASS holds two strings, each closed by a zero byte. Adding the zeros as single characters
// keeps them in the string: "a" and "B" give 61004200.
std::string classBytes(const std::string& instance, const std::string& cls) {
    return hex(instance + '\0' + cls + '\0');
}

std::vector<std::string> probeEnvironment(const std::string& runtimeDirectory, const std::string& display) {
    std::vector<std::string> environment = isolatedEnvironment(runtimeDirectory);
    environment.push_back("DISPLAY=" + display);
    return environment;
}
