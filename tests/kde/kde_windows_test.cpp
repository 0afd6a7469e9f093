// The probe, installed as a packager would, on a private headless KWin with
// real clients: a GTK window and our own xdg toplevels on Wayland, and an X11
// window through KWin's Xwayland.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kde/kwin_session.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "wayland/sway_session.h"  // Toplevels
#include "x11/x_session.h"         // hex()

namespace {

using namespace std::chrono_literals;
using Windows = std::vector<std::pair<std::string, std::string>>;

constexpr auto kBudget = 500ms;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runs are for memory errors and races: every access costs
// many times more, so the probe's own work gets room beside the budget, and
// a flood is smaller.
constexpr auto kMargin = 4000ms;
constexpr int kFloodTitles = 2000;
constexpr long kProbePeakKiB = 256 * 1024;  // their own shadow memory and quarantine
#else
constexpr auto kMargin = 250ms;
constexpr int kFloodTitles = 20000;
constexpr long kProbePeakKiB = 64 * 1024;
#endif

Windows windowsOf(const std::optional<std::string>& line) {
    if (!line) return {};
    const nlohmann::json report = parseReport(*line);
    Windows out;
    if (!report.contains("titles") || !report.contains("sahipler")) return out;
    for (std::size_t i = 0; i < report["titles"].size() && i < report["sahipler"].size(); ++i)
        out.emplace_back(report["titles"][i].get<std::string>(), report["sahipler"][i].get<std::string>());
    return out;
}

std::vector<std::string> titlesOf(const Windows& windows) {
    std::vector<std::string> titles;
    for (const auto& [title, owner] : windows) titles.push_back(title);
    return titles;
}

Windows sorted(Windows windows) {
    std::sort(windows.begin(), windows.end());
    return windows;
}

// An X11 window through Xwayland, with this title and class.
std::unique_ptr<ChildProcess> x11Window(KWinSession& kwin, const std::string& title, const std::string& className) {
    std::string wmClass = "inst";  // "instance\0class\0"
    wmClass.push_back('\0');
    wmClass += className;
    wmClass.push_back('\0');
    auto window = kwin.startClient({kwin.runnable(X11_WINDOW_MAKER)}, true);
    window->write("net_wm_name=" + hex(title) + " class=" + hex(wmClass) + "\ngo\n");
    return window;
}

// Until a fresh read by the granted probe satisfies the predicate; its answer.
template <class Predicate>
Windows freshUntil(KWinSession& kwin, Predicate holds, std::chrono::milliseconds within = 20s) {
    Windows seen;
    waitUntil(
        [&] {
            seen = windowsOf(kwin.askOnce(kwin.grantedProbe()));
            return holds(seen);
        },
        within);
    return seen;
}

// The memory a process holds now (VmRSS), in KiB; -1 when unknown.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

bool hasTitle(const Windows& windows, const std::string& title) {
    return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.first == title; });
}

class KdeWindows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kwin.started()); }
    KWinSession kwin;
};

TEST_F(KdeWindows, TitlesOwnersAndStackingOfWaylandAndXwaylandWindows) {
    auto gtk = kwin.startClient({"/usr/bin/zenity", "--info", "--title", "Zenity – bir", "--text", "hi"});
    Toplevels toplevels(kwin.startToplevelHelper());
    ASSERT_TRUE(toplevels.open("Kendi penceremiz ✓", "org.example.Own"));
    auto x11 = x11Window(kwin, "Xwayland üç", "XClass");
    const Windows all = freshUntil(kwin, [](const Windows& w) { return w.size() == 3; });
    EXPECT_EQ(sorted(all), sorted(Windows{{"Zenity – bir", "zenity"},
                                          {"Kendi penceremiz ✓", "org.example.Own"},
                                          {"Xwayland üç", KWinSession::xOwner("XClass")}}));

    // The order follows KWin's stacking: the window activated last comes first.
    auto probe = kwin.startProbe(kwin.grantedProbe());
    for (const std::string title : {"Xwayland üç", "Kendi penceremiz ✓", "Xwayland üç"}) {
        // KWin may turn an activation down under load (once in CI, an X
        // window left behind for 20 s): it is asked again, three times at most.
        Windows now;
        for (int tries = 0; tries < 3; ++tries) {
            ASSERT_TRUE(kwin.activate(title)) << title;
            now = freshUntil(
                kwin, [&](const Windows& w) { return !w.empty() && w.front().first == title; }, 7s);
            if (!now.empty() && now.front().first == title) break;
        }
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.front().first, title);
        EXPECT_EQ(titlesOf(windowsOf(probe->ask())), titlesOf(now)) << "the live copy after activating " << title;
    }
    probe->closeInput();
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_EQ(probe->errorOutput(), "");
}

TEST_F(KdeWindows, TitleChangesAndClosedWindowsAreInTheNextAnswer) {
    Toplevels toplevels(kwin.startToplevelHelper());
    ASSERT_TRUE(toplevels.open("first", "org.example.One"));
    ASSERT_TRUE(toplevels.open("second", "org.example.Two"));
    freshUntil(kwin, [](const Windows& w) { return w.size() == 2; });
    auto probe = kwin.startProbe(kwin.grantedProbe());
    EXPECT_EQ(windowsOf(probe->ask()).size(), 2u);

    ASSERT_TRUE(toplevels.retitle(0, "first, renamed"));
    freshUntil(kwin, [](const Windows& w) { return hasTitle(w, "first, renamed"); });
    EXPECT_TRUE(hasTitle(windowsOf(probe->ask()), "first, renamed"));

    ASSERT_TRUE(toplevels.close(1));
    freshUntil(kwin, [](const Windows& w) { return w.size() == 1; });
    EXPECT_EQ(windowsOf(probe->ask()), (Windows{{"first, renamed", "org.example.One"}}));
}

TEST_F(KdeWindows, WithoutTheGrantOnlyTheXwaylandWindowsAreSeen) {
    Toplevels toplevels(kwin.startToplevelHelper());
    ASSERT_TRUE(toplevels.open("native", "org.example.Native"));
    auto x11 = x11Window(kwin, "through Xwayland", "XClass");
    freshUntil(kwin, [](const Windows& w) { return w.size() == 2; });
    // A copy of the probe that no desktop entry names: KWin does not offer it
    // the list, and the X server answers for what it knows.
    EXPECT_EQ(windowsOf(kwin.askOnce(kwin.ungrantedProbe())), (Windows{{"through Xwayland", "XClass"}}));
    EXPECT_EQ(sorted(windowsOf(kwin.askOnce(kwin.grantedProbe()))),
              sorted(Windows{{"native", "org.example.Native"}, {"through Xwayland", KWinSession::xOwner("XClass")}}));
}

// A desktop entry installed while KWin runs grants the list to a probe
// that KWin refused: the running probe asks again within seconds, without
// a restart of either.
TEST_F(KdeWindows, AGrantInstalledWhileKWinRunsIsSeenByTheRunningProbe) {
    Toplevels toplevels(kwin.startToplevelHelper());
    ASSERT_TRUE(toplevels.open("native", "org.example.Native"));
    auto x11 = x11Window(kwin, "through Xwayland", "XClass");
    freshUntil(kwin, [](const Windows& w) { return w.size() == 2; });
    auto probe = kwin.startProbe(kwin.ungrantedProbe());
    const auto refused = std::chrono::steady_clock::now();
    EXPECT_EQ(windowsOf(probe->ask()), (Windows{{"through Xwayland", "XClass"}}));

    ASSERT_TRUE(kwin.grantTheUngrantedProbe());
    // Asked again 5 s after the refusal, by the first request after that.
    Windows seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = windowsOf(probe->ask());
            return seen.size() == 2;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(5s + kBudget + kMargin -
                                                              (std::chrono::steady_clock::now() - refused))))
        << (seen.empty() ? std::string("nothing") : seen.front().first);
    std::printf("seen %.1f s after the refusal\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - refused).count());
    EXPECT_EQ(sorted(seen),
              sorted(Windows{{"native", "org.example.Native"}, {"through Xwayland", KWinSession::xOwner("XClass")}}));
}

TEST_F(KdeWindows, AKilledKWinCostsAtMostTheBudgetAndARestartedOneIsSeen) {
    Toplevels before(kwin.startToplevelHelper());
    ASSERT_TRUE(before.open("before", "org.example.Before"));
    freshUntil(kwin, [](const Windows& w) { return w.size() == 1; });
    auto probe = kwin.startProbe(kwin.grantedProbe());
    EXPECT_EQ(windowsOf(probe->ask()), (Windows{{"before", "org.example.Before"}}));

    kwin.kill();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<std::string> line = probe->ask();
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("request %d after KWin died: %.2f ms\n", i,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_TRUE(windowsOf(line).empty()) << line.value_or("no answer");
        EXPECT_LT(took, kBudget + kMargin);
    }
    ASSERT_TRUE(kwin.restart());
    Toplevels after(kwin.startToplevelHelper());
    ASSERT_TRUE(after.open("after", "org.example.After"));
    freshUntil(kwin, [](const Windows& w) { return w.size() == 1; });
    // The same probe, never restarted, sees the new KWin.
    Windows seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = windowsOf(probe->ask());
            return seen == Windows{{"after", "org.example.After"}};
        },
        10s))
        << (seen.empty() ? std::string("nothing") : seen.front().first);
}

TEST_F(KdeWindows, ATitleFloodWhileTheHostWaitsNeverCostsTheAnswer) {
    Toplevels toplevels(kwin.startToplevelHelper());
    ASSERT_TRUE(toplevels.open("steady", "org.example.Steady"));
    ASSERT_TRUE(toplevels.open("noisy", "org.example.Noisy"));
    freshUntil(kwin, [](const Windows& w) { return w.size() == 2; });
    auto probe = kwin.startProbe(kwin.grantedProbe());
    EXPECT_TRUE(waitUntil([&] { return windowsOf(probe->ask()).size() == 2u; }, 10s));
    const long kwinBefore = residentKiB(kwin.pid());
    for (int round = 0; round < 3; ++round) {
        // The host is away while the titles pour in: the probe's reader
        // must keep up, or KWin drops the connection whose buffer fills.
        ASSERT_TRUE(toplevels.flood(1, kFloodTitles, "noisy, done " + std::to_string(round)));
        std::this_thread::sleep_for(1s);
        const auto start = std::chrono::steady_clock::now();
        const Windows answer = windowsOf(probe->ask());
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("round %d: answered in %.2f ms, KWin %ld KiB, probe %ld KiB\n", round,
                    std::chrono::duration<double, std::milli>(took).count(), residentKiB(kwin.pid()),
                    probe->residentKiB());
        const auto again = std::chrono::steady_clock::now();
        probe->ask();
        std::printf("         the next one in %.2f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - again).count());
        EXPECT_TRUE(hasTitle(answer, "steady"));
        EXPECT_TRUE(hasTitle(answer, "noisy, done " + std::to_string(round)));
        EXPECT_LT(took, kBudget + kMargin);
    }
    EXPECT_LT(residentKiB(kwin.pid()), kwinBefore + 64 * 1024) << "KWin's memory grew without bound";
    EXPECT_LT(probe->peakResidentKiB(), kProbePeakKiB);
}

TEST_F(KdeWindows, TheLiveCopyEqualsAFreshReadAfterEveryStep) {
    const unsigned seed = randomRunSeed();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    Toplevels toplevels(kwin.startToplevelHelper());
    auto probe = kwin.startProbe(kwin.grantedProbe());
    std::vector<int> open;  // indexes of the helper's open toplevels
    int opened = 0;
    for (int step = 0; step < 24; ++step) {
        const int choice = open.empty() ? 0 : static_cast<int>(random() % 4);
        std::string did;
        if (choice == 0) {
            const std::string title = "window " + std::to_string(opened);
            ASSERT_TRUE(toplevels.open(title, "org.example.W" + std::to_string(opened % 3)));
            open.push_back(opened++);
            did = "open " + title;
        } else {
            const int index = open[random() % open.size()];
            if (choice == 1) {
                ASSERT_TRUE(toplevels.retitle(index, "window " + std::to_string(index) + " v" + std::to_string(step)));
                did = "retitle " + std::to_string(index);
            } else if (choice == 2) {
                ASSERT_TRUE(toplevels.close(index));
                open.erase(std::find(open.begin(), open.end(), index));
                did = "close " + std::to_string(index);
            } else {
                const Windows now = windowsOf(kwin.askOnce(kwin.grantedProbe()));
                if (!now.empty()) kwin.activate(now.back().first);
                did = "activate the last";
            }
        }
        // A fresh read that stays the same twice is where KWin has settled.
        Windows fresh, again;
        waitUntil(
            [&] {
                fresh = windowsOf(kwin.askOnce(kwin.grantedProbe()));
                again = windowsOf(kwin.askOnce(kwin.grantedProbe()));
                return fresh == again && fresh.size() == open.size();
            },
            20s);
        EXPECT_EQ(windowsOf(probe->ask()), fresh) << "step " << step << ": " << did << " (seed " << seed << ")";
    }
}

}  // namespace

namespace {

// KWin's own stacking, read by a script around one answer of the probe:
// when both reads agree nothing moved meanwhile, and the answer must be
// that stacking. Returns the answer's titles and KWin's, or nothing when
// KWin never held still.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> answerBesideKWin(
    KWinSession& kwin, const std::function<std::optional<std::string>()>& ask) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto before = kwin.stacking();
        const std::vector<std::string> answer = titlesOf(windowsOf(ask()));
        const auto after = kwin.stacking();
        if (before && before == after) return std::make_pair(answer, *before);
    }
    return std::nullopt;
}

}  // namespace

// Step by step, a probe that runs throughout and one started for each step
// list exactly what KWin itself stacks, front first: windows of three
// toolkits opened, activated in an order of their own, renamed and closed.
TEST_F(KdeWindows, BothProbesFollowKWinsOwnStackingStepByStep) {
    Toplevels toplevels(kwin.startToplevelHelper());
    std::unique_ptr<ChildProcess> zenity, x11;
    auto probe = kwin.startProbe(kwin.grantedProbe());
    using Titles = std::vector<std::string>;
    const auto has = [](const std::string& title) {
        return [title](const Titles& t) { return std::find(t.begin(), t.end(), title) != t.end(); };
    };
    const auto inFront = [](const std::string& title) {
        return [title](const Titles& t) { return !t.empty() && t.front() == title; };
    };
    const auto gone = [](const std::string& title) {
        return [title](const Titles& t) { return std::find(t.begin(), t.end(), title) == t.end(); };
    };
    struct Step {
        std::string what;
        std::function<bool()> act;
        std::function<bool(const Titles&)> done;  // KWin's stacking once the step has landed
    };
    const std::vector<Step> steps{
        {"open a native window", [&] { return toplevels.open("Alpha", "org.example.Alpha"); }, has("Alpha")},
        {"open a GTK window",
         [&] {
             zenity = kwin.startClient({"/usr/bin/zenity", "--info", "--title", "Bravo", "--text", "probe"});
             return true;
         },
         has("Bravo")},
        {"open an X11 window",
         [&] {
             x11 = x11Window(kwin, "Charlie", "XClass");
             return true;
         },
         has("Charlie")},
        {"activate the first", [&] { return kwin.activate("Alpha"); }, inFront("Alpha")},
        {"activate the X11 one", [&] { return kwin.activate("Charlie"); }, inFront("Charlie")},
        {"activate the GTK one", [&] { return kwin.activate("Bravo"); }, inFront("Bravo")},
        {"rename the native one", [&] { return toplevels.retitle(0, "Alpha renamed"); }, has("Alpha renamed")},
        {"activate the renamed one", [&] { return kwin.activate("Alpha renamed"); }, inFront("Alpha renamed")},
        {"close the native one", [&] { return toplevels.close(0); }, gone("Alpha renamed")},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.act()) << step.what;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto stacking = kwin.stacking();
                return stacking && step.done(*stacking);
            },
            20s))
            << step.what << ": KWin never showed it";
        const auto kept = answerBesideKWin(kwin, [&] { return probe->ask(); });
        ASSERT_TRUE(kept) << step.what << ": KWin never held still";
        EXPECT_EQ(kept->first, kept->second) << "the running probe after: " << step.what;
        const auto fresh = answerBesideKWin(kwin, [&] { return kwin.askOnce(kwin.grantedProbe()); });
        ASSERT_TRUE(fresh) << step.what << ": KWin never held still";
        EXPECT_EQ(fresh->first, fresh->second) << "a fresh probe after: " << step.what;
    }
    probe->closeInput();
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_EQ(probe->errorOutput(), "");
}
