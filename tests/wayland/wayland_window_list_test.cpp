// The Wayland window-list call in process, against a private headless sway
// and toplevels of our own client: what is listed, in which order, how the
// kept list follows changes, and how faults of the compositor end.
#include "wayland_window_list.h"
#include "support/cg_window_list.h"
#include "window_array.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cfTutucu.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "wayland/sway_session.h"

using namespace window_server;  // the service's insides, which this file reaches

namespace {

using namespace std::chrono_literals;
using Windows = std::vector<std::pair<std::string, std::string>>;  // (title, owner), front first

// The call's budget, and what a loaded 2-core machine may add to it.
constexpr auto kBudget = 500ms;
constexpr auto kMargin = 250ms;

struct Reading {
    bool served = false;
    Windows windows;
    std::chrono::microseconds took{};
};

Reading readList(WaylandWindowList& service) {
    Reading reading;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<WindowEntries> served = service.windows();
    reading.served = served.has_value();
    const WindowEntries entries = served.value_or(nullptr);
    reading.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    CFArrayRef raw = entries ? copyWindowArray(*entries, kCGWindowListExcludeDesktopElements) : nullptr;
    cfTutucu<CFArrayRef> list(raw);
    if (reading.served) {
        EXPECT_NE(raw, nullptr);
    }
    for (const ListedWindow& window : listedWindows(raw)) {
        EXPECT_EQ(window.layer, 0);
        reading.windows.emplace_back(window.title.value_or("<none>"), window.owner.value_or("<none>"));
    }
    return reading;
}

Windows sorted(Windows windows) {
    std::sort(windows.begin(), windows.end());
    return windows;
}

std::string describe(const Windows& windows) {
    std::string out;
    for (const auto& [title, owner] : windows) out += "[" + title + " | " + owner + "] ";
    return out;
}

// The windows as sway's own tree has them, in no particular order.
Windows treeWindows(const SwaySession& sway) {
    Windows out;
    for (const SwayWindow& window : sway.windows()) out.emplace_back(window.title, window.owner);
    return sorted(out);
}

long idOf(const SwaySession& sway, const std::string& title) {
    for (const SwayWindow& window : sway.windows())
        if (window.title == title) return window.id;
    return 0;
}

class WaylandWindowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sway_.started());
        ::setenv("XDG_RUNTIME_DIR", sway_.runtimeDirectory().c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", sway_.waylandDisplay().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    SwaySession sway_;
};

TEST_F(WaylandWindowListTest, TitlesAndOwnersAsTheCompositorHasThem) {
    const Windows cases = {
        {"plain", "org.example.plain"},
        {"with \"double\" and 'single' quotes", "quotes"},
        {"back\\slash \\n \\\\", "back\\slash"},
        {"Ünïcödé — ğüşıöç ÇĞİŞ", "tr.örnek"},
        {"emoji 🎉👩‍👩‍👧 \xe2\x9c\x93", "emoji"},
        {"tab\tand\nline break", "ctl"},
        {"no app id", ""},
        {std::string(3000, 'x'), "long"},
    };
    Toplevels toplevels(sway_);
    for (const auto& [title, owner] : cases) ASSERT_TRUE(toplevels.open(title, owner));
    ASSERT_TRUE(toplevels.open("", "untitled.is.left.out"));

    WaylandWindowList service;
    const Reading reading = readList(service);
    ASSERT_TRUE(reading.served);
    EXPECT_EQ(sorted(reading.windows), sorted(cases)) << describe(reading.windows);
    // Every toplevel sway has, except the untitled one.
    Windows tree = treeWindows(sway_);
    std::erase_if(tree, [](const auto& window) { return window.first.empty(); });
    EXPECT_EQ(sorted(reading.windows), tree);
}

TEST_F(WaylandWindowListTest, FrontToBackByLastActivationNeverActivatedNewestFirst) {
    Toplevels toplevels(sway_);
    for (const char* title : {"first", "second", "third"}) ASSERT_TRUE(toplevels.open(title, "app"));
    WaylandWindowList service;
    // Bound only now: only the focused one was seen activated.
    auto titles = [&] {
        Windows windows = readList(service).windows;
        std::vector<std::string> out;
        for (const auto& window : windows) out.push_back(window.first);
        return out;
    };
    using Order = std::vector<std::string>;
    EXPECT_EQ(titles(), (Order{"third", "second", "first"}));

    const std::vector<std::pair<std::string, Order>> steps = {
        {"first", {"first", "third", "second"}},
        {"second", {"second", "first", "third"}},
        {"first", {"first", "second", "third"}},
        {"third", {"third", "first", "second"}},
    };
    for (const auto& [focused, expected] : steps) {
        ASSERT_TRUE(sway_.focus(idOf(sway_, focused)));
        EXPECT_EQ(titles(), expected) << "after focusing " << focused;
    }
    // A new window takes the focus; one never activated goes after those that were.
    ASSERT_TRUE(toplevels.open("fourth", "app"));
    EXPECT_EQ(titles(), (Order{"fourth", "third", "first", "second"}));
}

// A compositor without a focus history (as labwc): sway with its IPC out of
// the probe's reach. The front window is right from the first request, the
// rest in a stable order, and each activation the probe sees puts it where
// sway has it.
TEST_F(WaylandWindowListTest, WithoutAFocusHistoryTheFrontIsRightAndActivationsSeenOrderTheRest) {
    Toplevels toplevels(sway_);
    for (const char* title : {"first", "second", "third", "fourth"}) ASSERT_TRUE(toplevels.open(title, "app"));
    ASSERT_TRUE(sway_.focus(idOf(sway_, "second")));
    const std::string elsewhere = makeTempDirectory();
    const std::string socket = sway_.runtimeDirectory() + "/" + sway_.waylandDisplay();
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", elsewhere.c_str(), 1);
    ::unsetenv("SWAYSOCK");
    auto titles = [](WaylandWindowList& service) {
        std::vector<std::string> out;
        for (const auto& window : readList(service).windows) out.push_back(window.first);
        return out;
    };
    auto swayTitles = [&] {
        std::vector<std::string> out;
        for (const SwayWindow& window : sway_.focusOrder()) out.push_back(window.title);
        return out;
    };
    WaylandWindowList kept;
    const std::vector<std::string> first = titles(kept);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first.front(), "second");
    WaylandWindowList again;
    EXPECT_EQ(titles(again), first);  // stable: the same order from a fresh read
    for (const char* focused : {"fourth", "first", "third", "second"}) ASSERT_TRUE(sway_.focus(idOf(sway_, focused)));
    EXPECT_EQ(titles(kept), swayTitles());
    removeTree(elsewhere);
}

TEST_F(WaylandWindowListTest, EachChangeIsInTheNextAnswerOnTheSameConnection) {
    Toplevels toplevels(sway_);
    WaylandWindowList service;
    EXPECT_TRUE(readList(service).served);
    EXPECT_TRUE(readList(service).windows.empty());

    ASSERT_TRUE(toplevels.open("one", "app.one"));
    EXPECT_EQ(readList(service).windows, (Windows{{"one", "app.one"}}));
    ASSERT_TRUE(toplevels.open("two", "app.two"));
    EXPECT_EQ(readList(service).windows, (Windows{{"two", "app.two"}, {"one", "app.one"}}));
    ASSERT_TRUE(toplevels.retitle(0, "one renamed"));
    EXPECT_EQ(readList(service).windows, (Windows{{"two", "app.two"}, {"one renamed", "app.one"}}));
    ASSERT_TRUE(toplevels.retitle(1, ""));
    EXPECT_EQ(readList(service).windows, (Windows{{"one renamed", "app.one"}}));
    ASSERT_TRUE(toplevels.retitle(1, "two again"));
    ASSERT_TRUE(toplevels.close(0));
    EXPECT_EQ(readList(service).windows, (Windows{{"two again", "app.two"}}));
    ASSERT_TRUE(toplevels.close(1));
    EXPECT_TRUE(readList(service).windows.empty());
    EXPECT_EQ(service.connectionsMade(), 1u);
}

// A client rewriting its title in a burst between two requests: the
// compositor's events may outgrow what our socket holds, and the compositor
// then drops our connection. The next request still gets the list right,
// within the budget.
TEST_F(WaylandWindowListTest, ATitleFloodBetweenRequestsNeverCostsTheAnswer) {
    Toplevels toplevels(sway_);
    ASSERT_TRUE(toplevels.open("calm", "app"));
    WaylandWindowList service;
    EXPECT_EQ(readList(service).windows, (Windows{{"calm", "app"}}));
    ASSERT_TRUE(toplevels.flood(0, 30000, "after the flood"));
    const Reading reading = readList(service);
    std::printf("request after 30000 title changes: %.2f ms, %lu connection(s) so far\n", reading.took.count() / 1000.0,
                service.connectionsMade());
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"after the flood", "app"}}));
    EXPECT_LT(reading.took, kBudget + kMargin);
    EXPECT_EQ(service.connectionsMade(), 1u);  // read as it came: never dropped
}

// The memory a process holds now (VmRSS), in KiB; -1 when unknown.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A title rewritten without pause while the host waits seconds between
// requests: each answer comes within the budget and lists the steady window
// beside it, the connection is never dropped (sway drops a client whose
// events pile up unread), and neither sway's memory nor ours grows with the
// flood.
TEST_F(WaylandWindowListTest, ATitleFloodWhileTheHostWaitsCostsNoAnswerAndNoMemory) {
    Toplevels steady(sway_);
    ASSERT_TRUE(steady.open("steady", "calm.app"));
    Toplevels noisy(sway_);
    ASSERT_TRUE(noisy.open("noisy", "noisy.app"));
    WaylandWindowList service;
    ASSERT_TRUE(readList(service).served);

    std::atomic<long> titles{0};
    std::jthread flood([&](std::stop_token stop) {
        while (!stop.stop_requested() && noisy.flood(0, 2000, "noisy")) titles += 2001;
    });
    std::this_thread::sleep_for(1s);  // both processes warmed by the flood
    const long swayBefore = residentKiB(sway_.pid()), oursBefore = residentKiB(::getpid());
    for (int request = 0; request < 5; ++request) {
        std::this_thread::sleep_for(1500ms);
        const Reading reading = readList(service);
        EXPECT_TRUE(reading.served);
        EXPECT_LT(reading.took, kBudget + kMargin) << "request " << request;
        EXPECT_EQ(std::count(reading.windows.begin(), reading.windows.end(), Windows::value_type{"steady", "calm.app"}),
                  1)
            << "request " << request << ": " << describe(reading.windows);
    }
    const long swayAfter = residentKiB(sway_.pid()), oursAfter = residentKiB(::getpid());
    flood.request_stop();
    flood.join();
    std::printf("%ld titles flooded; sway %ld -> %ld KiB, this process %ld -> %ld KiB, %lu connection(s)\n",
                titles.load(), swayBefore, swayAfter, oursBefore, oursAfter, service.connectionsMade());
    EXPECT_GT(titles.load(), 10000);
    EXPECT_EQ(service.connectionsMade(), 1u);
    // AddressSanitizer keeps freed memory in quarantine (up to 256 MiB): there
    // only a runaway is caught; the other builds hold the real bound.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kOurGrowthKiB = 256 * 1024;
#else
    constexpr long kOurGrowthKiB = 16 * 1024;
#endif
    EXPECT_LT(swayAfter - swayBefore, 16 * 1024);
    EXPECT_LT(oursAfter - oursBefore, kOurGrowthKiB);
}

// After every step of a random run, the kept list equals a fresh full read,
// order included (the fresh one takes sway's focus history, the kept one
// the activations it saw), and sway's own tree. Each step makes one to three changes with
// pauses between them, sometimes a burst of titles, so events arrive while
// no request runs; and another client rewrites a title of its own all the
// while (left out of the comparison), so events arrive during requests too.
TEST_F(WaylandWindowListTest, KeptListEqualsAFreshReadThroughARandomRun) {
    const unsigned seed = randomRunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::string> words = {"a", "\"q\"", "\\", "é", "🎉", "x y", "ş"};
    auto someText = [&](int step) {
        return words[random() % words.size()] + " " + std::to_string(step) + words[random() % words.size()];
    };
    auto quiet = [](Windows windows) {
        std::erase_if(windows, [](const auto& window) { return window.second == "noise"; });
        return windows;
    };

    Toplevels noise(sway_);
    ASSERT_TRUE(noise.open("noise", "noise"));
    std::jthread noisy([&](std::stop_token stop) {
        while (!stop.stop_requested() && noise.flood(0, 20, "noise")) std::this_thread::sleep_for(10ms);
    });

    Toplevels toplevels(sway_);
    WaylandWindowList kept;
    std::vector<std::string> open;  // titles of open toplevels by index; empty when closed
    auto change = [&](int step) {
        std::vector<int> alive;
        for (int i = 0; i < static_cast<int>(open.size()); ++i)
            if (!open[i].empty()) alive.push_back(i);
        const int pick = alive.empty() ? -1 : alive[random() % alive.size()];
        switch (alive.size() < 3 ? 0 : random() % 5) {
            case 0: open.push_back(someText(step)); return toplevels.open(open.back(), someText(step));
            case 1: open[pick].clear(); return toplevels.close(pick);
            case 2: open[pick] = someText(step); return toplevels.retitle(pick, open[pick]);
            case 3: open[pick] = someText(step); return toplevels.flood(pick, 300, open[pick]);
            default: return sway_.focus(idOf(sway_, open[pick]));
        }
    };
    for (int step = 0; step < 120; ++step) {
        for (int changes = 1 + random() % 3; changes > 0; --changes) {
            ASSERT_TRUE(change(step));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        }
        const Reading live = readList(kept);
        WaylandWindowList fresh;
        const Reading full = readList(fresh);
        ASSERT_TRUE(live.served && full.served);
        ASSERT_LT(full.took, kBudget) << "step " << step << ": the fresh read ran out of time";
        const Windows liveWindows = quiet(live.windows), fullWindows = quiet(full.windows);
        ASSERT_EQ(sorted(liveWindows), sorted(fullWindows)) << "step " << step << ": " << describe(liveWindows);
        ASSERT_EQ(sorted(liveWindows), quiet(treeWindows(sway_))) << "step " << step;
        ASSERT_EQ(liveWindows, fullWindows) << "step " << step << ": " << describe(fullWindows);
    }
    EXPECT_EQ(kept.connectionsMade(), 1u);
}

TEST_F(WaylandWindowListTest, KilledCompositorGivesEmptyListsAndARestartedOneIsSeen) {
    WaylandWindowList service;
    {
        Toplevels toplevels(sway_);
        ASSERT_TRUE(toplevels.open("before", "app"));
        EXPECT_EQ(readList(service).windows, (Windows{{"before", "app"}}));
        sway_.kill();
        for (int i = 0; i < 3; ++i) {
            const Reading reading = readList(service);
            EXPECT_TRUE(reading.windows.empty()) << describe(reading.windows);
            EXPECT_LT(reading.took, kBudget + kMargin);
            std::printf("call %d after the compositor died: %.2f ms (%s)\n", i, reading.took.count() / 1000.0,
                        reading.served ? "empty list" : "no Wayland service, X11 asked");
            EXPECT_FALSE(reading.served);  // found dead at once: the X11 list answers
        }
    }
    ASSERT_TRUE(sway_.restart());
    Toplevels toplevels(sway_);
    ASSERT_TRUE(toplevels.open("after", "app"));
    const Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"after", "app"}}));
    EXPECT_EQ(service.connectionsMade(), 2u);
}

TEST_F(WaylandWindowListTest, StoppedCompositorCostsAtMostTheBudgetAndIsSeenWhenItGoesOn) {
    Toplevels toplevels(sway_);
    ASSERT_TRUE(toplevels.open("patient", "app"));
    WaylandWindowList service;
    EXPECT_EQ(readList(service).windows, (Windows{{"patient", "app"}}));
    sway_.pause();
    // Kept connection, then new ones that the stopped compositor never answers.
    for (int i = 0; i < 3; ++i) {
        const Reading reading = readList(service);
        std::printf("call %d to the stopped compositor: %.1f ms\n", i, reading.took.count() / 1000.0);
        EXPECT_TRUE(reading.served);
        EXPECT_TRUE(reading.windows.empty());
        EXPECT_GE(reading.took, kBudget - 10ms);
        EXPECT_LT(reading.took, kBudget + kMargin);
    }
    sway_.resume();
    EXPECT_EQ(readList(service).windows, (Windows{{"patient", "app"}}));
}

// Edge cases no compositor produces on demand: no socket, and a socket
// whose owner never accepts (its listen queue holds our connection).
TEST(WaylandWindowListFaults, NoCompositorLeavesTheAnswerToX11AndASilentSocketCostsTheBudget) {
    const std::string directory = makeTempDirectory();
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    WaylandWindowList service;
    for (const char* display : {"", "wayland-0", "absent", "/nonexistent/socket"}) {
        if (*display)
            ::setenv("WAYLAND_DISPLAY", display, 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");
        const Reading reading = readList(service);
        EXPECT_FALSE(reading.served) << display;
        EXPECT_LT(reading.took, 50ms) << display;
    }
    EXPECT_EQ(service.connectAttempts(), 0u);  // nothing there: no socket made, no connect tried

    const std::string path = directory + "/silent";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
    for (int i = 0; i < 8; ++i) {  // past the listen queue: connecting itself is refused then
        const Reading reading = readList(service);
        std::printf("call %d to a silent socket: %.1f ms\n", i, reading.took.count() / 1000.0);
        EXPECT_TRUE(reading.served);
        EXPECT_TRUE(reading.windows.empty());
        EXPECT_LT(reading.took, kBudget + kMargin);
    }
    ::close(listener);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    removeTree(directory);
}

}  // namespace
