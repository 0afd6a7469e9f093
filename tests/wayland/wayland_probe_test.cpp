// The built probe on a private headless sway with real clients: foot
// terminals, and an X11 window through sway's Xwayland.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/probe_process.h"
#include "wayland/sway_session.h"
#include "x11/x_session.h"  // hex()

namespace {

using namespace std::chrono_literals;
using Windows = std::vector<std::pair<std::string, std::string>>;

constexpr auto kBudget = 500ms;
constexpr auto kMargin = 250ms;

Windows windowsOf(const std::string& line) {
    const nlohmann::json report = parseReport(line);
    Windows out;
    if (!report.contains("titles") || !report.contains("sahipler")) return out;
    for (std::size_t i = 0; i < report["titles"].size() && i < report["sahipler"].size(); ++i)
        out.emplace_back(report["titles"][i].get<std::string>(), report["sahipler"][i].get<std::string>());
    return out;
}

Windows sorted(Windows windows) {
    std::sort(windows.begin(), windows.end());
    return windows;
}

// The probe in the session's environment, cut off from any audio server.
std::vector<std::string> probeEnvironment(const SwaySession& sway) {
    std::vector<std::string> environment = sway.clientEnvironment();
    environment.push_back("PULSE_SERVER=unix:" + sway.runtimeDirectory() + "/no-server");
    return environment;
}

std::unique_ptr<ChildProcess> foot(const SwaySession& sway, const std::string& title, const std::string& appId,
                                   const std::string& script = "sleep 1000") {
    return sway.startClient({"/usr/bin/foot", "-T", title, "-a", appId, "/bin/sh", "-c", script});
}

bool hasTitle(const std::vector<SwayWindow>& windows, const std::string& title) {
    return std::any_of(windows.begin(), windows.end(), [&](const SwayWindow& w) { return w.title == title; });
}

// An X window through Xwayland, made by our helper from its script, once
// sway's tree holds it; null when it never does. Newer sway's Xwayland
// (1.10, 1.12) at times never maps the first X window made beside a foot
// terminal: a window that did not show within 10 s is made once more.
template <class Shows>
std::unique_ptr<ChildProcess> xWindow(SwaySession& sway, const std::string& script, Shows shows) {
    for (int tries = 0; tries < 2; ++tries) {
        auto x11 = sway.startClient({sway.runnable(X11_WINDOW_MAKER)}, true);
        if (!x11->write(script)) return nullptr;
        if (sway.waitForTree(shows, std::chrono::seconds(10))) return x11;
    }
    return nullptr;
}

std::string timedAsk(ProbeProcess& probe, std::chrono::microseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> line = probe.ask();
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return line.value_or("");
}

TEST(WaylandProbe, FootTerminalsTheirTitlesAndATitleChangedFromInside) {
    SwaySession sway;
    ASSERT_TRUE(sway.started());
    const Windows cases = {
        {"say \"hi\" and 'bye'", "org.example.quotes"},
        {"C:\\path\\to \\\\ end\\", "back.slash"},
        {"İstanbul çağrı — naïve", "tr.çağrı"},
        {"party 🎉🦊 time", "emoji.🎉"},
    };
    std::vector<std::unique_ptr<ChildProcess>> terminals;
    for (const auto& [title, appId] : cases) terminals.push_back(foot(sway, title, appId));
    terminals.push_back(
        foot(sway, "before", "renamer", "sleep 0.5; printf '\\033]2;after \\\\ \"it\" ✓\\007'; sleep 1000"));
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return windows.size() == 5; }));

    ProbeProcess probe(probeEnvironment(sway));
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return hasTitle(windows, "after \\ \"it\" ✓"); }));
    Windows expected = cases;
    expected.emplace_back("after \\ \"it\" ✓", "renamer");
    const std::optional<std::string> line = probe.ask();
    ASSERT_TRUE(line);
    EXPECT_EQ(sorted(windowsOf(*line)), sorted(expected)) << *line;

    // A client closed: gone from the next answer.
    terminals.front().reset();
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return windows.size() == 4; }));
    const std::optional<std::string> after = probe.ask();
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(windowsOf(*after)), sorted(Windows(expected.begin() + 1, expected.end()))) << *after;
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST(WaylandProbe, FocusMovedWithSwaymsgReordersTheTitles) {
    SwaySession sway;
    ASSERT_TRUE(sway.started());
    std::vector<std::unique_ptr<ChildProcess>> terminals;
    for (const char* title : {"left", "middle", "right"}) {
        terminals.push_back(foot(sway, title, "term"));
        // One at a time, so each is focused as it maps.
        ASSERT_TRUE(sway.waitForTree([&](const auto& windows) { return hasTitle(windows, title); }));
    }
    ProbeProcess probe(probeEnvironment(sway));
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& window : windowsOf(probe.ask().value_or(""))) out.push_back(window.first);
        return out;
    };
    using Order = std::vector<std::string>;
    EXPECT_EQ(titles(), (Order{"right", "middle", "left"}));
    for (const auto& [target, expected] : std::vector<std::pair<std::string, Order>>{
             {"left", {"left", "right", "middle"}}, {"middle", {"middle", "left", "right"}}}) {
        ASSERT_TRUE(sway.swaymsg({"[title=\"^" + target + "$\"]", "focus"}));
        EXPECT_EQ(titles(), expected) << "after focusing " << target;
    }
}

// A probe started after the windows opened knows nothing of their past
// activations: sway's own focus history must order them, whatever order
// sway announces them in. Windows of every kind (a terminal, our own
// toplevels, two of them alike, an X11 window through Xwayland) are
// focused in an order unlike their creation; the fresh probe's answer must
// be sway's focus order as its tree has it. Then one of the two alike is
// renamed and the other focused: the kept list must still follow sway, so
// each was paired with its own view.
TEST(WaylandProbe, AFreshProbeTakesSwaysFocusOrderWhateverTheAnnouncementOrder) {
    SwaySession sway(SwaySession::Options{.xwayland = true});
    ASSERT_TRUE(sway.started());
    auto terminal = foot(sway, "terminal", "term");
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return hasTitle(windows, "terminal"); }));
    Toplevels toplevels(sway);
    ASSERT_TRUE(toplevels.open("twin", "same.app"));  // 0
    ASSERT_TRUE(toplevels.open("made", "own.app"));   // 1
    ASSERT_TRUE(toplevels.open("twin", "same.app"));  // 2
    auto x11 =
        xWindow(sway, "net_wm_name=" + hex("x window") + " class=" + hex(std::string("inst\0XClass\0", 12)) + "\ngo\n",
                [](const auto& windows) { return hasTitle(windows, "x window"); });
    ASSERT_TRUE(x11);
    std::vector<long> twins;  // by creation: container ids grow
    for (const SwayWindow& window : sway.windows())
        if (window.title == "twin") twins.push_back(window.id);
    std::sort(twins.begin(), twins.end());
    ASSERT_EQ(twins.size(), 2u);

    auto titleFocus = [&](const std::string& title) { return sway.swaymsg({"[title=\"^" + title + "$\"]", "focus"}); };
    ASSERT_TRUE(titleFocus("made"));
    ASSERT_TRUE(sway.focus(twins[0]));
    ASSERT_TRUE(titleFocus("terminal"));
    ASSERT_TRUE(titleFocus("x window"));
    ASSERT_TRUE(sway.focus(twins[1]));
    ASSERT_TRUE(titleFocus("made"));
    auto swayOrder = [&] {
        Windows out;
        for (const SwayWindow& window : sway.focusOrder()) out.emplace_back(window.title, window.owner);
        return out;
    };
    const Windows expected = swayOrder();
    ASSERT_EQ(expected.size(), 5u);
    ASSERT_EQ(expected.front(), (Windows::value_type{"made", "own.app"}));

    ProbeProcess probe(probeEnvironment(sway));
    std::chrono::microseconds took{};
    EXPECT_EQ(windowsOf(timedAsk(probe, took)), expected);
    EXPECT_LT(took, kBudget + kMargin);

    ASSERT_TRUE(toplevels.retitle(0, "older twin"));
    ASSERT_TRUE(sway.focus(twins[1]));
    const Windows after = swayOrder();
    ASSERT_EQ(after.front(), (Windows::value_type{"twin", "same.app"}));
    EXPECT_EQ(windowsOf(timedAsk(probe, took)), after);
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
    x11->closeInput();
    x11->stop();
}

TEST(WaylandProbe, CompositorKilledStoppedAndRestartedWhileTheProbeRuns) {
    SwaySession sway;
    ASSERT_TRUE(sway.started());
    auto terminal = foot(sway, "survivor", "term");
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return windows.size() == 1; }));
    ProbeProcess probe(probeEnvironment(sway));
    std::chrono::microseconds took{};
    EXPECT_EQ(windowsOf(timedAsk(probe, took)), (Windows{{"survivor", "term"}}));

    sway.pause();
    for (int i = 0; i < 2; ++i) {
        const std::string line = timedAsk(probe, took);
        std::printf("probe request %d to the stopped compositor: %.1f ms\n", i, took.count() / 1000.0);
        EXPECT_TRUE(windowsOf(line).empty()) << line;
        EXPECT_LT(took, kBudget + kMargin);
    }
    sway.resume();
    EXPECT_EQ(windowsOf(timedAsk(probe, took)), (Windows{{"survivor", "term"}}));

    sway.kill();
    terminal.reset();
    for (int i = 0; i < 3; ++i) {
        const std::string line = timedAsk(probe, took);
        std::printf("probe request %d after the compositor died: %.2f ms\n", i, took.count() / 1000.0);
        EXPECT_TRUE(windowsOf(line).empty()) << line;
        EXPECT_LT(took, kBudget + kMargin);
    }
    ASSERT_TRUE(sway.restart());
    auto again = foot(sway, "reborn", "term");
    ASSERT_TRUE(sway.waitForTree([](const auto& windows) { return windows.size() == 1; }));
    EXPECT_EQ(windowsOf(timedAsk(probe, took)), (Windows{{"reborn", "term"}}));
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);  // no SIGPIPE on the way
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST(WaylandProbe, AnX11WindowThroughXwaylandIsListedOnceWithItsClass) {
    SwaySession sway(SwaySession::Options{.xwayland = true});
    ASSERT_TRUE(sway.started());
    ASSERT_FALSE(sway.xDisplay().empty());
    auto terminal = foot(sway, "native", "term");
    auto x11 = xWindow(
        sway, "net_wm_name=" + hex("an X11 window ✓") + " class=" + hex(std::string("inst\0XClass\0", 12)) + "\ngo\n",
        [](const auto& windows) { return windows.size() == 2; });
    ASSERT_TRUE(x11);

    // DISPLAY is set too, and the probe runs as the session's user (whom
    // Xwayland lets in), so the X server could answer as well: it must not.
    // First the X11 list alone (no WAYLAND_DISPLAY): the X11 window is there.
    const std::string x11Alone = [&] {
        auto probe = sway.startClient({sway.runnable(probeBinary())}, true,
                                      std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + sway.xDisplay()});
        probe->write("\n");
        return probe->readLine(10s).value_or("");
    }();
    EXPECT_EQ(windowsOf(x11Alone), (Windows{{"an X11 window ✓", "XClass"}})) << x11Alone;
    auto probe = sway.startClient({sway.runnable(probeBinary())}, true);
    probe->write("\n");
    const std::string line = probe->readLine(10s).value_or("");
    EXPECT_EQ(sorted(windowsOf(line)), (Windows{{"an X11 window ✓", "XClass"}, {"native", "term"}})) << line;
    x11->closeInput();
    x11->stop();
}

// The sockets a process holds, from /proc.
int socketsOf(pid_t pid) {
    int count = 0;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        char target[64] = {};
        if (::readlink(entry.path().c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The Xwayland server of sway's X display (wlroots starts it detached:
// it is not sway's child).
pid_t xwaylandOf(const SwaySession& sway) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline");
        std::string program, display;
        if (std::getline(file, program, '\0') && std::getline(file, display, '\0') && program.ends_with("Xwayland") &&
            display == sway.xDisplay())
            return static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    }
    return -1;
}

// The X11 list answers first (the compositor's socket is not there yet);
// when the socket appears, the next request answers from the compositor's
// list and the X11 connection is closed: an X client rewriting its title
// without pause then costs the X server nothing for us (it would queue the
// events for an open connection nobody reads).
TEST(WaylandProbe, WhenTheCompositorTakesOverTheX11ConnectionIsClosed) {
    SwaySession sway(SwaySession::Options{.xwayland = true});
    ASSERT_TRUE(sway.started());
    auto terminal = foot(sway, "native", "term");
    auto x11 = xWindow(
        sway, "net_wm_name=" + hex("steady X window") + " class=" + hex(std::string("s\0Steady\0", 9)) + "\ngo\n",
        [](const auto& windows) { return windows.size() == 2; });
    ASSERT_TRUE(x11);

    const std::string later = sway.runtimeDirectory() + "/later";  // where the compositor will appear
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + sway.runtimeDirectory(),
                                         "WAYLAND_DISPLAY=" + later, "DISPLAY=" + sway.xDisplay(),
                                         "PULSE_SERVER=unix:" + sway.runtimeDirectory() + "/no-server"};
    auto probe = sway.startClient({sway.runnable(probeBinary())}, true, environment);
    auto ask = [&] {
        probe->write("\n");
        return windowsOf(probe->readLine(10s).value_or(""));
    };
    EXPECT_EQ(ask(), (Windows{{"steady X window", "Steady"}}));
    const int withX11 = socketsOf(probe->pid());
    EXPECT_EQ(withX11, 2);  // the X11 connection, and the one its recording of attribute changes comes on

    ASSERT_EQ(::symlink((sway.runtimeDirectory() + "/" + sway.waylandDisplay()).c_str(), later.c_str()), 0);
    EXPECT_EQ(sorted(ask()), (Windows{{"native", "term"}, {"steady X window", "Steady"}}));
    const int withWayland = socketsOf(probe->pid());
    std::printf("the probe's sockets: %d with X11 answering, %d with the compositor answering\n", withX11, withWayland);
    EXPECT_EQ(withWayland, 1);

    auto flood = sway.startClient({sway.runnable(X11_WINDOW_MAKER)}, true);
    ASSERT_TRUE(flood->write("flood\n"));
    const pid_t xwayland = xwaylandOf(sway);
    ASSERT_GT(xwayland, 0);
    std::this_thread::sleep_for(1s);
    const long before = residentKiB(xwayland);
    // sway itself stalls now and then under the flood (its X window manager
    // waits on Xwayland for each property it reads); an answer it does not
    // give in time is an empty list within the budget.
    int answered = 0;
    double slowestIpc = 0;
    for (int request = 0; request < 4; ++request) {
        std::this_thread::sleep_for(1s);
        const auto start = std::chrono::steady_clock::now();
        const Windows windows = ask();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, kBudget + kMargin) << "request " << request;
        if (!windows.empty()) {
            ++answered;
            EXPECT_EQ(std::count(windows.begin(), windows.end(), Windows::value_type{"steady X window", "Steady"}), 1);
        }
        const auto ipc = std::chrono::steady_clock::now();
        sway.swaymsg({"-t", "get_version"});
        slowestIpc = std::max(
            slowestIpc, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ipc).count());
    }
    std::printf("under the X title flood: %d of 4 answers listed windows; slowest swaymsg -t get_version %.0f ms\n",
                answered, slowestIpc);
    const long after = residentKiB(xwayland);
    std::printf("Xwayland under an X title flood: %ld -> %ld KiB\n", before, after);
    EXPECT_LT(after - before, 8 * 1024);
    EXPECT_LE(socketsOf(probe->pid()), 1);  // none after a late answer: it lets go of the compositor too
    flood->closeInput();
    flood->stop();
    x11->closeInput();
    x11->stop();
    probe->closeInput();
    ::unlink(later.c_str());
}

}  // namespace
