#include "gnome/gnome_session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/probe_process.h"

using namespace std::chrono_literals;

namespace {

// Uses lstat, so a socket counts, and so does a symbolic link whose target is gone.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Reads until the end of the stream instead of asking for a size, because files under /proc report
// a size of 0. A file that cannot be opened gives an empty string, which the /proc readers below
// take as a process that has gone.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The arguments of a running process.
std::vector<std::string> commandLine(pid_t pid) {
    // The kernel ends each argument with a NUL byte: "a\0b\0" gives "a" from start 0, "b" from
    // start 2, and stops at start 4, the size. Text without a final NUL is still taken, because
    // substr clamps the huge length that npos yields.
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        out.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. For "42 (a) b) S 7 ..." the rest begins at "S 7",
    // which gives parent 7. A process that ended meanwhile reads as empty text and gives -1.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

}  // namespace

GnomeSession::GnomeSession(Extension extension) : extension_(extension) {
    // Without the test user nothing is created: directory_ stays empty, which the destructor
    // checks before removing anything, and started() stays false.
    if (!user_.found()) return;
    directory_ = makeTempDirectory();
    runtime_ = directory_ + "/run";
    prefix_ = directory_ + "/prefix";
    ::mkdir(runtime_.c_str(), 0700);
    // The daemons run as the session's user and create their sockets, settings and logs here, so
    // both directories must change hands before anything is started.
    for (const std::string& path : {directory_, runtime_}) user_.own(path);
    ::chmod(directory_.c_str(), 0755);
    // The install comes first because the shell looks for extensions in the prefix when it starts.
    // It runs for a missing extension too; that case differs only in the data directories given to
    // the shell.
    started_ = installProbe() && start(extension);
}

GnomeSession::~GnomeSession() {
    // The shell is a client of both buses, so it goes before them. The directory goes last, since
    // the sockets and logs of all three processes lie in it.
    if (shell_) shell_->stop();
    shell_.reset();
    if (sessionBus_) sessionBus_->stop();
    if (systemBus_) systemBus_->stop();
    sessionBus_.reset();
    systemBus_.reset();
    if (!directory_.empty()) removeTree(directory_);
}

// `cmake --install` of this build into the session's own prefix, readable
// by the session's user: the extension comes from there.
bool GnomeSession::installProbe() {
    // The install runs as the user of the tests, not through asUser, which is why read permission
    // is opened up afterwards.
    const std::optional<std::string> installed =
        runCommand({CMAKE_COMMAND, "--install", PROBE_BUILD_DIR, "--prefix", prefix_}, {"PATH=/usr/bin:/bin"}, 60s);
    if (!installed) {
        ADD_FAILURE() << "cmake --install failed";
        return false;
    }
    runCommand({"/bin/chmod", "-R", "a+rX", prefix_}, {"PATH=/usr/bin:/bin"});
    const std::string extension = prefix_ + "/share/gnome-shell/extensions/" + kExtensionUuid;
    // A successful install can still lack the extension, for instance when the build was
    // configured without it. Checking here gives a clear message instead of a shell that never
    // serves the name.
    if (!exists(extension + "/extension.js") || !exists(extension + "/metadata.json")) {
        ADD_FAILURE() << "the install has no extension in " << extension;
        return false;
    }
    return true;
}

std::vector<std::string> GnomeSession::asUser(const std::vector<std::string>& argv) const { return user_.wrap(argv); }

// Used for the buses, gsettings and the shell alike. HOME has to be the same for all of them,
// because the settings written before the start are found again through it.
std::vector<std::string> GnomeSession::shellEnvironment() const {
    // A missing extension: the prefix is not among the data directories.
    const std::string dataDirs =
        extension_ == Extension::missing ? "/usr/local/share:/usr/share" : prefix_ + "/share:/usr/share";
    return {"PATH=/usr/bin:/bin",
            "HOME=" + directory_,
            "XDG_RUNTIME_DIR=" + runtime_,
            "XDG_DATA_DIRS=" + dataDirs,
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + directory_ + "/system_bus_socket",
            "NO_AT_BRIDGE=1"};
}

// The display variables are added only once known. busctl already uses this environment while the
// shell is starting, when the X display and its authority file have not been found yet.
std::vector<std::string> GnomeSession::clientEnvironment() const {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + runtime_,
                                         "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress(), "NO_AT_BRIDGE=1"};
    if (!waylandDisplay_.empty()) environment.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
    if (!xDisplay_.empty()) environment.push_back("DISPLAY=" + xDisplay_);
    if (!xAuthority_.empty()) environment.push_back("XAUTHORITY=" + xAuthority_);
    return environment;
}

// Changes the environment of the whole test process, for code that connects from inside it. The
// values are those of the moment, so call it after the session has started, and again if a new
// shell got another X display.
void GnomeSession::exportToThisProcess() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBusAddress().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", waylandDisplay_.c_str(), 1);
    ::setenv("DISPLAY", xDisplay_.c_str(), 1);
    ::setenv("XAUTHORITY", xAuthority_.c_str(), 1);
}

bool GnomeSession::start(Extension extension) {
    const std::string systemConfig = directory_ + "/system.conf";
    const std::string sessionConfig = directory_ + "/session.conf";
    {
        std::ofstream config(systemConfig);
        config
            << "<busconfig><type>system</type><listen>unix:path=" << directory_
            << "/system_bus_socket</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
    }
    {
        // The standard session bus, which root may also join.
        std::ofstream config(sessionConfig);
        config << "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                  "<policy context=\"default\"><allow user=\"root\"/></policy></busconfig>\n";
    }
    const std::vector<std::string> environment = shellEnvironment();
    const ChildProcess::Options group{true, false, false, directory_ + "/bus.log"};
    systemBus_ = std::make_unique<ChildProcess>(
        asUser({"/usr/bin/dbus-daemon", "--config-file=" + systemConfig, "--nofork", "--nopidfile"}), environment,
        group);
    sessionBus_ =
        std::make_unique<ChildProcess>(asUser({"/usr/bin/dbus-daemon", "--config-file=" + sessionConfig,
                                               "--address=" + sessionBusAddress(), "--nofork", "--nopidfile"}),
                                       environment, group);
    if (!waitUntil([&] { return exists(runtime_ + "/bus") && exists(directory_ + "/system_bus_socket"); }, 20s)) {
        ADD_FAILURE() << "the buses did not start; see " << directory_ << "/bus.log";
        return false;
    }
    // Enabled before the shell starts, in the dconf the shell will read.
    const std::string enabled = extension == Extension::disabled ? "[]" : std::string("['") + kExtensionUuid + "']";
    for (const std::vector<std::string>& setting :
         {std::vector<std::string>{"set", "org.gnome.shell", "enabled-extensions", enabled},
          std::vector<std::string>{"set", "org.gnome.shell", "disable-user-extensions", "false"},
          // A shell that thinks this its first start opens the welcome
          // dialog, which holds the stage's grab: mutter then refuses every
          // activation and gives new windows no focus.
          std::vector<std::string>{"set", "org.gnome.shell", "welcome-dialog-last-shown-version", "999"}}) {
        std::vector<std::string> argv{"/usr/bin/gsettings"};
        argv.insert(argv.end(), setting.begin(), setting.end());
        if (!runCommand(asUser(argv), environment, 20s)) {
            ADD_FAILURE() << "gsettings " << setting[2];
            return false;
        }
    }
    return startShell();
}

// Also used after killShell(), so it may rely only on the buses and the settings, which outlive
// the shell.
bool GnomeSession::startShell() {
    waylandDisplay_ = "gnome-probe-0";
    // The old X display and authority file belonged to an XWayland that died with its shell. Left
    // in place, they would make the wait below skip the search for the new one.
    xDisplay_.clear();
    xAuthority_.clear();
    shell_ = std::make_unique<ChildProcess>(
        asUser({"/usr/bin/gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                "--wayland-display=" + waylandDisplay_}),
        shellEnvironment(), ChildProcess::Options{true, false, false, directory_ + "/shell.log"});
    // Up when it answers on the bus, has its XWayland, and (when enabled)
    // the extension serves.
    const bool up = waitUntil(
        [&] {
            // The checks run from cheap to dear: a look at the process, a scan of /proc, then
            // calls that each start a busctl.
            if (!shell_->running()) return false;
            if (xDisplay_.empty() && !findXwayland()) return false;
            if (!busctl({"get-property", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive"}))
                return false;
            // Only an enabled extension is waited for; in the other two modes its name never gets
            // an owner and the wait would run out.
            return extension_ != Extension::enabled || extensionServing();
        },
        60s);
    if (!up) {
        ADD_FAILURE() << "gnome-shell did not start; see " << directory_ << "/shell.log";
        return false;
    }
    // It starts in the overview, where no window has the focus.
    const bool left = waitUntil(
        [&] {
            // Set again on each poll and then read back, since a request accepted early in the
            // startup does not prove that the overview has closed.
            busctl({"set-property", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive", "b",
                    "false"});
            const auto active =
                busctl({"get-property", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive"});
            return active && active->find("false") != std::string::npos;
        },
        20s);
    if (!left) ADD_FAILURE() << "the shell stayed in the overview";
    return left;
}

// mutter starts XWayland itself: its display and authority file are in
// its command line.
bool GnomeSession::findXwayland() {
    // Looks at direct children of the shell only, so an XWayland of another session on the machine
    // is not picked up. This relies on shell_->pid() being gnome-shell itself and not a wrapper
    // that stays in between.
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc)) {
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || parentOf(pid) != shell_->pid()) continue;
        const std::vector<std::string> argv = commandLine(pid);
        if (argv.size() < 2 || argv[0].find("Xwayland") == std::string::npos) continue;
        // For {"Xwayland", ":1", "-rootless", "-auth", "/x"} this gives display ":1" and authority
        // "/x". The bound i + 1 keeps a trailing "-auth" without a value from reading past the
        // end.
        for (std::size_t i = 1; i + 1 < argv.size(); ++i)
            if (argv[i] == "-auth") xAuthority_ = argv[i + 1];
        xDisplay_ = argv[1];
    }
    ::closedir(proc);
    return !xDisplay_.empty() && !xAuthority_.empty();
}

// Leaves both buses running, so startShell() can follow directly. X clients of the old shell do
// not survive, as their XWayland goes too.
void GnomeSession::killShell() {
    if (shell_) shell_->kill();
    shell_.reset();
}

// The stopped process keeps its bus connection, so the names it owns stay owned while calls to
// them go unanswered. Resume it before using helpers that ask the shell.
void GnomeSession::pauseShell() {
    if (shell_) shell_->signal(SIGSTOP);
}

void GnomeSession::resumeShell() {
    if (shell_) shell_->signal(SIGCONT);
}

std::unique_ptr<ChildProcess> GnomeSession::startClient(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& extraEnvironment,
                                                        bool pipes) const {
    std::vector<std::string> environment = clientEnvironment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return std::make_unique<ChildProcess>(asUser(argv), environment, ChildProcess::Options{true, pipes, pipes, {}});
}

// DISPLAY is set for clients as well, so the backend is forced to make this a native Wayland
// window. The memory backend keeps zenity from using the session's stored settings.
std::unique_ptr<ChildProcess> GnomeSession::zenity(const std::string& title) const {
    return startClient({"/usr/bin/zenity", "--info", "--title", title, "--text", "probe"},
                       {"GDK_BACKEND=wayland", "GSETTINGS_BACKEND=memory"});
}

// Runs sleep instead of a login shell, because a shell prompt may set the terminal's title and the
// tests find windows by title.
std::unique_ptr<ChildProcess> GnomeSession::xterm(const std::string& title) const {
    return startClient({"/usr/bin/xterm", "-T", title, "-e", "/bin/sleep", "1000"});
}

std::string GnomeSession::runnable(const std::string& path) { return TestUser::runnableCopy(path, directory_); }

// The limit of 10 s applies to each call, so one made to a paused shell takes that long before it
// gives nothing.
std::optional<std::string> GnomeSession::busctl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/usr/bin/busctl", "--address=" + sessionBusAddress()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(asUser(argv), clientEnvironment(), 10s);
}

std::optional<std::vector<ShellWindow>> GnomeSession::shellWindows() const {
    const std::optional<std::string> text =
        busctl({"--json=short", "call", "io.github.probe.WindowList1", "/io/github/probe/WindowList1",
                "io.github.probe.WindowList1", "GetWindows"});
    if (!text) return std::nullopt;
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object
    // and so ends as no answer.
    const nlohmann::json reply = nlohmann::json::parse(*text, nullptr, false);
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array() || reply["data"].size() != 2)
        return std::nullopt;
    std::vector<ShellWindow> out;
    // The reply has two output values and the second is the array of windows. Of the nine fields
    // in an entry, 1 is taken as the title, 2 as the class and 5 as the focus. One entry of
    // another length rejects the whole reply, so a test never compares against a shortened list.
    for (const auto& window : reply["data"][1]) {
        if (!window.is_array() || window.size() != 9) return std::nullopt;
        out.push_back({window[1].get<std::string>(), window[2].get<std::string>(), window[5].get<bool>()});
    }
    return out;
}

std::optional<std::uint64_t> GnomeSession::serial() const {
    const std::optional<std::string> text =
        busctl({"call", "io.github.probe.WindowList1", "/io/github/probe/WindowList1", "io.github.probe.WindowList1",
                "GetSerial"});
    // busctl prints the type letter before the value: "t 42" followed by a newline gives 42, as
    // stoull stops at the newline. Another type is treated as no answer.
    if (!text || text->rfind("t ", 0) != 0) return std::nullopt;
    return std::stoull(text->substr(2));
}

std::optional<std::uint64_t> GnomeSession::settledSerial() const {
    std::optional<std::uint64_t> last;
    const bool settled = waitUntil(
        [&] {
            const auto now = serial();
            // The first read can never match, since there is nothing before it. Reads of 7, 8, 8
            // settle at 8; a failed read clears the memory, so two equal reads are needed after
            // it.
            const bool same = now && now == last;
            last = now;
            return same;
        },
        10s);
    return settled ? last : std::nullopt;
}

// The xterm with this title, as xdotool names it; nothing when there is
// none. Matched by class too: from GNOME 48 on, mutter's frames client makes
// a frame window that carries the same title.
std::optional<std::string> GnomeSession::xtermWindow(const std::string& title) const {
    const auto search = [&](const std::string& field, const std::string& pattern) {
        std::vector<std::string> ids;
        std::istringstream lines(
            runCommand(asUser({"/usr/bin/xdotool", "search", field, pattern}), clientEnvironment(), 5s).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    };
    const std::vector<std::string> named = search("--name", "^" + title + "$");
    const std::vector<std::string> xterms = search("--class", "^xterm$");
    for (const std::string& id : named)
        if (std::find(xterms.begin(), xterms.end(), id) != xterms.end()) return id;
    return std::nullopt;
}

bool GnomeSession::activateX(const std::string& title, std::chrono::seconds patience) const {
    // Mutter may drop an activation (under load here, and on GNOME 48 it
    // drops xdotool's outright; its log shows no _NET_ACTIVE_WINDOW at
    // all): then the window is unmapped and mapped again, and a window
    // mapped anew is placed on top. Tried again until it is in front.
    const auto inFront = [&](const auto& windows) { return !windows.empty() && windows[0].title == title; };
    const bool done = waitUntil(
        [&] {
            const auto window = xtermWindow(title);
            if (!window) return waitForWindows(inFront, std::chrono::seconds(5));
            runCommand(asUser({"/usr/bin/xdotool", "windowactivate", "--sync", *window}), clientEnvironment(),
                       std::chrono::seconds(5));
            if (waitForWindows(inFront, std::chrono::seconds(5))) return true;
            runCommand(asUser({"/usr/bin/xdotool", "windowunmap", "--sync", *window}), clientEnvironment(),
                       std::chrono::seconds(5));
            runCommand(asUser({"/usr/bin/xdotool", "windowmap", "--sync", *window}), clientEnvironment(),
                       std::chrono::seconds(5));
            return waitForWindows(inFront, std::chrono::seconds(5));
        },
        patience);
    if (!done) {
        std::printf("activating \"%s\" was refused; in front:", title.c_str());
        if (const auto windows = shellWindows())
            for (const ShellWindow& window : *windows) std::printf(" \"%s\"", window.title.c_str());
        std::printf("\nthe end of the shell's log:\n%s\n",
                    runCommand({"/usr/bin/tail", "-n", "30", directory_ + "/shell.log"}, {}).value_or("").c_str());
    }
    return done;
}

bool GnomeSession::renameX(const std::string& title, const std::string& newTitle) const {
    const auto window = xtermWindow(title);
    return window &&
           runCommand(asUser({"/usr/bin/xdotool", "set_window", "--name", newTitle, *window}), clientEnvironment())
               .has_value();
}

// True means the call was answered; the yes or no inside the reply is not looked at. Poll for the
// effect, as with disableExtension().
bool GnomeSession::enableExtension() const {
    return busctl({"call", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions", "EnableExtension", "s",
                   kExtensionUuid})
        .has_value();
}

bool GnomeSession::disableExtension() const {
    return busctl({"call", "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions", "DisableExtension", "s",
                   kExtensionUuid})
        .has_value();
}

// The question goes to the bus daemon and not to the shell, so it is answered even while the shell
// is stopped.
bool GnomeSession::extensionServing() const {
    const auto answer = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", "s", "io.github.probe.WindowList1"});
    return answer && answer->find("true") != std::string::npos;
}

// ---- GnomeToplevels -----------------------------------------------------------

namespace {

// Keeps titles with spaces or newlines within one word of the line protocol: "Az" becomes "417a".
// The unsigned char matters, since a negative char from a UTF-8 title would index before the
// digits.
std::string hexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// Only the process is kept, not the session, but the helper draws on the session's display:
// destroy this object before the session.
GnomeToplevels::GnomeToplevels(GnomeSession& session)
    : process_(session.startClient({session.runnable(WAYLAND_TOPLEVEL_MAKER)}, {}, true)) {}

GnomeToplevels::~GnomeToplevels() {
    process_->closeInput();  // the helper ends when its input does
    process_->stop();
}

// For "AB" the line is "open 4142 70726f62652e74657374", the title and then the app id.
bool GnomeToplevels::open(const std::string& title) {
    return command("open " + hexOf(title) + " " + hexOf("probe.test"));
}

bool GnomeToplevels::retitle(int index, const std::string& title) {
    return command("title " + std::to_string(index) + " " + hexOf(title));
}

bool GnomeToplevels::close(int index) { return command("close " + std::to_string(index)); }

// Waits for the answer before returning, so answers cannot be mixed up between commands. Silence
// for 30 s or any answer but "ok" is recorded as a failure with the line sent; a failed write only
// returns false.
bool GnomeToplevels::command(const std::string& line) {
    if (!process_->write(line + "\n")) return false;
    const std::optional<std::string> answer = process_->readLine(30s);
    if (answer != "ok") ADD_FAILURE() << "toplevel helper: " << line << ": " << answer.value_or("no answer");
    return answer == "ok";
}
