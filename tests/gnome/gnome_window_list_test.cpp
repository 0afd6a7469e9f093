// The GNOME Shell window list against a private headless gnome-shell 43
// with the extension installed by `cmake --install`, with real clients: a
// GTK window on Wayland (zenity), X windows through XWayland (xterm), and
// native toplevels of our own small client.
#include <CoreGraphics/CGWindow.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gnome/gnome_session.h"
#include "gnome_shell_window_list.h"
#include "gnome_shell_window_list_hooks.h"
#include "support/cg_window_list.h"
#include "support/commands.h"
#include "support/probe_process.h"

namespace {

using namespace std::chrono_literals;

// The budget is what one request may cost, and the margin allows for a loaded test machine: most
// timed checks below use the sum, 750 ms.
constexpr auto kBudget = 500ms;
constexpr auto kMargin = 250ms;

// A null list gives no titles, so a missing answer and an empty one look alike here; tests that
// care check the list itself. A window without a title shows as "?".
std::vector<std::string> titlesOf(const WindowEntries& windows) {
    std::vector<std::string> out;
    if (windows)
        for (const WindowEntry& window : *windows) out.push_back(window.title.value_or("?"));
    return out;
}

std::vector<std::string> titlesOf(const std::vector<ShellWindow>& windows) {
    std::vector<std::string> out;
    for (const ShellWindow& window : windows) out.push_back(window.title);
    return out;
}

// Compares whole titles. The rename test depends on it: a list holding "Term Renamed Again" does
// not contain "Term Renamed".
bool contains(const std::vector<std::string>& titles, const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// The list must not be null. The result points into it, so keep the list for as long as the entry
// is used.
const WindowEntry* find(const WindowEntries& windows, const std::string& title) {
    for (const WindowEntry& window : *windows)
        if (window.title == title) return &window;
    return nullptr;
}

// A shell that stalls past the budget (a window's first frames in software
// rendering, or a shell just started, can hold its main loop that long) is
// answered with an empty list, which says nothing of the copy: such an
// answer is asked again, three times at most. Nothing when the list
// declined, or the shell stalled on every try.
std::optional<WindowEntries> windowsPastStalls(GnomeShellWindowList& list) {
    for (int tries = 0; tries < 3; ++tries) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<WindowEntries> windows = list.windows();
        const bool stalled =
            windows && std::chrono::steady_clock::now() - start >= kBudget && (!*windows || (*windows)->empty());
        if (!stalled) return windows;
    }
    return std::nullopt;
}

// The titles of the macOS list the probe's program code reads.
std::vector<std::string> cgTitles() {
    CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
    if (!list) return {};
    const std::vector<std::string> titles = listedTitles(listedWindows(list));
    CFRelease(list);
    return titles;
}

// One shell for the tests that leave it as they found it.
class GnomeShellWindowListTest : public ::testing::Test {
protected:
    // A failed start is not reported here. started() is asserted before each test instead, so
    // every test of the suite fails visibly.
    static void SetUpTestSuite() { session_ = new GnomeSession(GnomeSession::Extension::enabled); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    // The environment belongs to the whole process and other tests in this program point it at
    // buses of their own, so it is set again before each test.
    void SetUp() override {
        ASSERT_TRUE(session_->started());
        session_->exportToThisProcess();
    }
    static GnomeSession* session_;
};
GnomeSession* GnomeShellWindowListTest::session_ = nullptr;

TEST_F(GnomeShellWindowListTest, TitlesOwnersPidsAndTheOrderAfterAnActivation) {
    auto gtk = session_->zenity("Zen Alpha");
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return contains(titlesOf(w), "Zen Alpha"); }));
    auto x = session_->xterm("Term Beta");
    // Brought to the front (a shell need not give a new X window the focus:
    // GNOME 48 does not).
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return contains(titlesOf(w), "Term Beta"); }));
    ASSERT_TRUE(session_->activateX("Term Beta"));

    ASSERT_TRUE(session_->settledSerial());
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    ASSERT_EQ(titlesOf(*windows), (std::vector<std::string>{"Term Beta", "Zen Alpha"}));
    const WindowEntry* zen = find(*windows, "Zen Alpha");
    const WindowEntry* term = find(*windows, "Term Beta");
    EXPECT_EQ(zen->owner, "zenity");
    EXPECT_EQ(term->owner, "XTerm");
    EXPECT_EQ(zen->pid, gtk->pid());
    EXPECT_EQ(term->pid, x->pid());
    for (const WindowEntry& window : **windows) {
        EXPECT_EQ(window.kind, WindowKind::normal);
        EXPECT_TRUE(window.onScreen);
    }

    // An unchanged list: the same object, one call.
    const std::optional<WindowEntries> again = list.windows();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *windows);
    EXPECT_EQ(list.callsInLastRequest(), 1u);

    // Activating the window behind brings it to the front in the next answer.
    auto other = session_->xterm("Term Gamma");
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return !w.empty() && w[0].title == "Term Gamma"; }));
    ASSERT_TRUE(session_->activateX("Term Beta"));
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return !w.empty() && w[0].title == "Term Beta"; }));
    ASSERT_TRUE(windows = list.windows());
    EXPECT_EQ(titlesOf(*windows), (std::vector<std::string>{"Term Beta", "Term Gamma", "Zen Alpha"}));
    EXPECT_EQ(titlesOf(*windows), titlesOf(*session_->shellWindows()));
}

TEST_F(GnomeShellWindowListTest, ATitleChangeAndAClosedWindowAreInTheNextAnswer) {
    auto gtk = session_->zenity("Zen Closing");
    auto x = session_->xterm("Term Renamed");
    ASSERT_TRUE(session_->waitForWindows(
        [](const auto& w) { return contains(titlesOf(w), "Zen Closing") && contains(titlesOf(w), "Term Renamed"); }));
    GnomeShellWindowList list;
    const std::optional<WindowEntries> before = list.windows();
    ASSERT_TRUE(before);

    ASSERT_TRUE(session_->renameX("Term Renamed", "Term Renamed Again"));
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return contains(titlesOf(w), "Term Renamed Again"); }));
    const std::optional<WindowEntries> renamed = list.windows();
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(contains(titlesOf(*renamed), "Term Renamed Again"));
    EXPECT_FALSE(contains(titlesOf(*renamed), "Term Renamed"));
    EXPECT_NE(*renamed, *before);

    gtk->stop();
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return !contains(titlesOf(w), "Zen Closing"); }));
    const std::optional<WindowEntries> closed = list.windows();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(contains(titlesOf(*closed), "Zen Closing"));
    EXPECT_TRUE(contains(titlesOf(*closed), "Term Renamed Again"));
}

// The reader thread fetches the list on the change signal, so the request
// after a change finds the copy current and makes one call.
TEST_F(GnomeShellWindowListTest, TheChangeSignalKeepsTheCopyCurrentBetweenRequests) {
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    GnomeToplevels toplevels(*session_);
    for (int step = 0; step < 3; ++step) {
        const std::uint64_t serial = list.copySerial();
        const std::string title = "Signalled " + std::to_string(step);
        ASSERT_TRUE(step == 0 ? toplevels.open(title) : toplevels.retitle(0, title));
        ASSERT_TRUE(session_->waitForWindows([&](const auto& w) { return contains(titlesOf(w), title); }))
            << "step " << step;
        // No request in between: only the signal can move the copy. The
        // shell may still change the list after it looked settled (GNOME 51
        // did, once, a moment after a new window): then the request's own
        // call finds a newer serial and rightly fetches, and the step is
        // tried again, a few times at most.
        for (int attempt = 0;; ++attempt) {
            const std::optional<std::uint64_t> settled = session_->settledSerial();
            ASSERT_TRUE(settled);
            ASSERT_TRUE(waitUntil([&] { return list.copySerial() == *settled; }, 5s))
                << "step " << step << ": the copy stayed at " << list.copySerial() << ", " << serial << " before";
            ASSERT_TRUE(windows = list.windows());
            EXPECT_TRUE(contains(titlesOf(*windows), title));
            if (list.callsInLastRequest() == 1u) break;
            const bool movedSince = session_->serial() != settled;
            ASSERT_TRUE(movedSince && attempt < 3)
                << "step " << step << ": " << list.callsInLastRequest() << " calls with the shell's list unchanged";
        }
    }
}

// A change the shell has handled is in the very next answer, whether or not
// the change signal has reached the reader yet: the request's own call
// proves the copy.
TEST_F(GnomeShellWindowListTest, EachHandledChangeIsInTheNextAnswerWithoutWaitingForTheSignal) {
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    GnomeToplevels toplevels(*session_);
    ASSERT_TRUE(toplevels.open("Next 0"));
    for (int step = 1; step <= 20; ++step) {
        const std::string title = "Next " + std::to_string(step);
        // Answered once the shell has handled the new title.
        ASSERT_TRUE(toplevels.retitle(0, title));
        ASSERT_TRUE(windows = list.windows());
        EXPECT_TRUE(contains(titlesOf(*windows), title))
            << "step " << step << ": " << ::testing::PrintToString(titlesOf(*windows)) << "; the shell lists "
            << ::testing::PrintToString(titlesOf(session_->shellWindows().value_or(std::vector<ShellWindow>{})));
    }
}

TEST_F(GnomeShellWindowListTest, TheProbeReportsTheGnomeWindowsNotOnlyTheXWaylandOnes) {
    auto gtk = session_->zenity("Zen Reported");
    auto x = session_->xterm("Term Reported");
    ASSERT_TRUE(session_->waitForWindows(
        [](const auto& w) { return contains(titlesOf(w), "Zen Reported") && contains(titlesOf(w), "Term Reported"); }));
    std::vector<std::string> environment = session_->clientEnvironment();
    // Points PulseAudio clients at a socket that nothing in the session creates, so the probe does
    // not reach a sound server of the machine running the tests.
    environment.push_back("PULSE_SERVER=unix:" + session_->runtimeDirectory() + "/no-server");
    ProbeProcess probe(environment);
    // The same probe is asked three times, so the time limit covers both the first request, which
    // may include connecting, and the later ones.
    for (int request = 0; request < 3; ++request) {
        const auto start = std::chrono::steady_clock::now();
        const nlohmann::json report = parseReport(probe.ask().value_or(""));
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBudget + kMargin);
        const auto titles = report["titles"].get<std::vector<std::string>>();
        const auto owners = report["sahipler"].get<std::vector<std::string>>();
        ASSERT_TRUE(contains(titles, "Zen Reported")) << report.dump();
        ASSERT_TRUE(contains(titles, "Term Reported")) << report.dump();
        // The two arrays run in parallel: the owner at an index belongs to the title at that
        // index.
        for (std::size_t i = 0; i < titles.size(); ++i) {
            if (titles[i] == "Zen Reported") {
                EXPECT_EQ(owners[i], "zenity");
            }
            if (titles[i] == "Term Reported") {
                EXPECT_EQ(owners[i], "XTerm");
            }
        }
    }
    // The end of its input is what tells the probe to finish, so this has to come before the wait
    // for its exit code.
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_F(GnomeShellWindowListTest, KeptListEqualsAFreshReadThroughARandomRun) {
    const unsigned seed = randomRunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    GnomeShellWindowList list;
    GnomeToplevels toplevels(*session_);
    std::vector<int> open;  // indexes of the toplevels still open
    std::vector<std::unique_ptr<ChildProcess>> xterms;
    std::vector<std::string> xtermTitles;
    int made = 0;
    for (int step = 0; step < 24; ++step) {
        const std::string title = "Random " + std::to_string(step);
        std::string expected, gone;
        switch (random() % 6) {
            case 0:
            case 1:
                ASSERT_TRUE(toplevels.open(title));
                open.push_back(made++);
                expected = title;
                break;
            case 2:
                if (open.empty()) continue;
                ASSERT_TRUE(toplevels.retitle(open[random() % open.size()], title));
                expected = title;
                break;
            case 3:
                if (open.empty()) continue;
                {
                    const std::size_t which = random() % open.size();
                    ASSERT_TRUE(toplevels.close(open[which]));
                    open.erase(open.begin() + static_cast<long>(which));
                }
                break;
            case 4:
                if (xterms.size() < 3) {
                    xterms.push_back(session_->xterm(title));
                    xtermTitles.push_back(title);
                    expected = title;
                } else {
                    const std::size_t which = random() % xterms.size();
                    ASSERT_TRUE(session_->renameX(xtermTitles[which], title));
                    xtermTitles[which] = title;
                    expected = title;
                }
                break;
            case 5:
                if (xterms.empty()) continue;
                {
                    // The restack is what matters here, and mutter may
                    // refuse it under load: the step compares either way.
                    const std::size_t which = random() % xterms.size();
                    session_->activateX(xtermTitles[which], std::chrono::seconds(5));
                    expected = xtermTitles[which];
                }
                break;
        }
        if (!expected.empty()) {
            ASSERT_TRUE(session_->waitForWindows([&](const auto& w) { return contains(titlesOf(w), expected); }))
                << "step " << step;
        }
        // Settled: the shell's list no longer moves.
        std::vector<std::string> settled;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto now = session_->shellWindows();
                if (!now) return false;
                const bool same = titlesOf(*now) == settled;
                settled = titlesOf(*now);
                return same;
            },
            10s));
        const std::optional<WindowEntries> kept = windowsPastStalls(list);
        ASSERT_TRUE(kept) << "step " << step << ": no answer, or the shell stalled past the budget on every try";
        const std::optional<WindowEntries> fresh = gnomeShellWindowsFresh();
        ASSERT_TRUE(fresh) << "step " << step;
        EXPECT_EQ(**kept, **fresh) << "step " << step;
        EXPECT_EQ(titlesOf(*kept), settled) << "step " << step;
    }
}

// A stopped shell costs at most the budget (an empty answer: the shell
// owns the name but does not answer), and is seen again when it goes on.
TEST_F(GnomeShellWindowListTest, AStoppedShellCostsTheBudgetAndIsSeenWhenItGoesOn) {
    auto x = session_->xterm("Term Stopped");
    ASSERT_TRUE(session_->waitForWindows([](const auto& w) { return contains(titlesOf(w), "Term Stopped"); }));
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    ASSERT_TRUE(contains(titlesOf(*windows), "Term Stopped"));
    session_->pauseShell();
    for (int request = 0; request < 2; ++request) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<WindowEntries> during = list.windows();
        EXPECT_TRUE(during);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBudget + kMargin);
        EXPECT_TRUE(during && *during && (*during)->empty());
    }
    session_->resumeShell();
    EXPECT_TRUE(
        waitUntil([&] { return (windows = list.windows()) && contains(titlesOf(*windows), "Term Stopped"); }, 10s));
}

// Each of these starts a shell of its own.

TEST(GnomeShellWindowListSessions, AMissingExtensionLeavesTheAnswerToX11AndCostsNoCall) {
    GnomeSession session(GnomeSession::Extension::missing);
    ASSERT_TRUE(session.started());
    session.exportToThisProcess();
    auto x = session.xterm("Term Fallback");
    GnomeShellWindowList list;
    EXPECT_FALSE(list.windows());
    EXPECT_FALSE(list.windows());
    EXPECT_EQ(list.callsInLastRequest(), 0u);
    // The X11 list answers as before: XWayland's windows.
    EXPECT_TRUE(waitUntil([] { return contains(cgTitles(), "Term Fallback"); }, 10s));
}

TEST(GnomeShellWindowListSessions, EnablingAndDisablingTheExtensionIsSeenWithoutACallPerRequest) {
    GnomeSession session(GnomeSession::Extension::disabled);
    ASSERT_TRUE(session.started());
    session.exportToThisProcess();
    auto x = session.xterm("Term Switched");
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows;
    EXPECT_FALSE(list.windows());
    EXPECT_FALSE(list.windows());
    EXPECT_EQ(list.callsInLastRequest(), 0u);

    ASSERT_TRUE(session.enableExtension());
    EXPECT_TRUE(waitUntil([&] { return list.windows().has_value(); }, 10s));
    EXPECT_TRUE(
        waitUntil([&] { return (windows = list.windows()) && contains(titlesOf(*windows), "Term Switched"); }, 10s));

    ASSERT_TRUE(session.disableExtension());
    // Until the name's loss reaches the reader, a request may still call
    // (and fail); from then on none calls.
    EXPECT_TRUE(waitUntil([&] { return !list.windows() && list.callsInLastRequest() == 0u; }, 10s));
    EXPECT_FALSE(list.windows());
    EXPECT_EQ(list.callsInLastRequest(), 0u);
    // The whole list now comes from X11. This process's first request
    // connects to the compositor afresh, and a shell still busy with the
    // extension's going may leave that connection unanswered for the
    // budget: an empty answer, that once.
    EXPECT_TRUE(waitUntil([] { return contains(cgTitles(), "Term Switched"); }, 10s));
}

TEST(GnomeShellWindowListSessions, ARestartedShellIsSeenAndNothingOfTheOldOneIsKept) {
    GnomeSession session(GnomeSession::Extension::enabled);
    ASSERT_TRUE(session.started());
    session.exportToThisProcess();
    auto before = session.xterm("Term Before");
    ASSERT_TRUE(session.waitForWindows([](const auto& w) { return contains(titlesOf(w), "Term Before"); }));
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    ASSERT_TRUE(contains(titlesOf(*windows), "Term Before"));

    session.killShell();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitUntil([&] { return (windows = list.windows()).has_value(); }, 1s))
        << "no shell, yet an answer: " << ::testing::PrintToString(titlesOf(*windows));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + kBudget + kMargin);

    ASSERT_TRUE(session.startShell());
    auto after = session.xterm("Term After");
    ASSERT_TRUE(session.waitForWindows([](const auto& w) { return contains(titlesOf(w), "Term After"); }))
        << "the restarted shell";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(windows = windowsPastStalls(list));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(titlesOf(*windows), titlesOf(*session.shellWindows())) << "answered in " << took.count() << " ms";
    EXPECT_FALSE(contains(titlesOf(*windows), "Term Before"));
}

// A private session bus with a faulty owner of the extension's name (in
// mode bus-flood, the owner is the bus itself).
class FaultyOwner {
public:
    explicit FaultyOwner(const std::string& mode) : directory_(makeTempDirectory()) {
        const std::string address = "unix:path=" + directory_ + "/bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        if (mode == "bus-flood") {
            owner_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{WINDOW_LIST_STAND_IN, mode, directory_ + "/bus"}, std::vector<std::string>{},
                ChildProcess::Options{true, true, true, {}});
            ready_ = owner_->readLine(10s) == "ready";
            return;
        }
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--address=" + address, "--nofork",
                                     "--nopidfile"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + directory_},
            ChildProcess::Options{true, false, false, {}});
        if (!waitUntil([&] { return ::access((directory_ + "/bus").c_str(), F_OK) == 0; })) return;
        owner_ = std::make_unique<ChildProcess>(std::vector<std::string>{WINDOW_LIST_STAND_IN, mode},
                                                std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address},
                                                ChildProcess::Options{true, true, true, {}});
        ready_ = owner_->readLine(10s) == "ready";
    }
    ~FaultyOwner() {
        owner_.reset();
        bus_.reset();
        removeTree(directory_);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + directory_ + "/bus"; }
    pid_t pid() const { return owner_ ? owner_->pid() : -1; }
    // A line to the owner's input (what its mode does on it).
    bool tell(const std::string& line) { return owner_ && owner_->write(line + "\n"); }

private:
    std::string directory_;
    std::unique_ptr<ChildProcess> bus_, owner_;
    bool ready_ = false;
};

std::chrono::milliseconds timedWindows(GnomeShellWindowList& list, std::optional<WindowEntries>& windows) {
    const auto start = std::chrono::steady_clock::now();
    windows = list.windows();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The stand-in's mode in a test's name.
std::string modeName(std::string mode) {
    std::replace(mode.begin(), mode.end(), '-', '_');
    return mode;
}

// Owners of the name that answer no list: with another shape, or never.
class GnomeShellWindowListNoListOwner : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(, GnomeShellWindowListNoListOwner, ::testing::Values("wrong-shape", "silent"),
                         [](const auto& info) { return modeName(info.param); });

TEST_P(GnomeShellWindowListNoListOwner, AnOwnerThatAnswersNoListGivesAnEmptyOneWithinTheBudget) {
    FaultyOwner owner(GetParam());
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    for (int request = 0; request < 2; ++request) {
        std::optional<WindowEntries> windows;
        EXPECT_LT(timedWindows(list, windows), kBudget + kMargin);
        ASSERT_TRUE(windows);  // answered
        ASSERT_TRUE(*windows);
        EXPECT_TRUE((*windows)->empty());
    }
}

// A compositor that offers no list and the shell's service, stopped
// together (a frozen GNOME session): every request within one budget, for
// longer than KWin's list is asked again after a compositor's refusal.
TEST(GnomeShellWindowListFaults, ACompositorAndTheShellFrozenTogetherCostOneBudgetPerRequest) {
    FaultyOwner owner("few");
    ASSERT_TRUE(owner.ready());
    const std::string runtime = makeTempDirectory();
    ScopeGuard removeRuntime([&] { removeTree(runtime); });
    ChildProcess compositor({BARE_COMPOSITOR, "wayland-frozen"}, {"XDG_RUNTIME_DIR=" + runtime},
                            ChildProcess::Options{true, false, true, {}});
    ASSERT_EQ(compositor.readLine(10s), "ready");
    ProbeProcess probe({"PATH=/usr/bin:/bin", "HOME=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
                        "WAYLAND_DISPLAY=wayland-frozen", "DBUS_SESSION_BUS_ADDRESS=" + owner.address(),
                        "PULSE_SERVER=unix:" + runtime + "/no-server"});
    const std::vector<std::string> listed{"Window 0", "Window 1"};
    const auto titles = [&] {
        const nlohmann::json report = parseReport(probe.ask().value_or(""));
        return report.contains("titles") ? report["titles"].get<std::vector<std::string>>()
                                         : std::vector<std::string>{"(no report)"};
    };
    ASSERT_EQ(titles(), listed);

    ASSERT_EQ(::kill(compositor.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
    ScopeGuard resume([&] {
        ::kill(compositor.pid(), SIGCONT);
        ::kill(owner.pid(), SIGCONT);
    });
    std::chrono::steady_clock::duration slowest{};
    int requests = 0;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         ++requests) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> during = titles();
        const auto took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took);
        EXPECT_LT(took, kBudget + kMargin) << "request " << requests;
        EXPECT_TRUE(during.empty()) << "request " << requests << ": " << ::testing::PrintToString(during);
    }
    std::printf("%d requests while frozen, the slowest in %lld ms\n", requests,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

    ::kill(compositor.pid(), SIGCONT);
    ::kill(owner.pid(), SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return titles() == listed; }, 5s));
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST(GnomeShellWindowListFaults, ANameWithoutTheListIsNoAnswer) {
    FaultyOwner owner("no-object");
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    EXPECT_FALSE(list.windows());
}

TEST(GnomeShellWindowListFaults, AnOversizedListIsCutToTheFrontWindowsAndShortTitles) {
    FaultyOwner owner("huge");
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    const std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    const std::vector<WindowEntry>& listed = **windows;
    ASSERT_EQ(listed.size(), 4096u);
    // With no copy yet, the list is asked for at once: one call.
    EXPECT_EQ(list.callsInLastRequest(), 1u);
    EXPECT_EQ(listed.front().title->size(), 16u * 1024);
    EXPECT_EQ(listed.back().title, "Window 4095");
    EXPECT_EQ(listed.back().owner, "Stand");
    EXPECT_EQ(listed.back().pid, 100 + 4095);
    // Unchanged serial: the same list, one call.
    const std::optional<WindowEntries> again = list.windows();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *windows);
    EXPECT_EQ(list.callsInLastRequest(), 1u);
}

// The budget, for an answer or a change to reach the copy, widened where the
// sanitizers slow every access.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kWidenedBudget = kBudget + 1500ms;
// There the reader takes signals more slowly than the bus daemon relays
// them, and the daemon queues what it has not written without bound (so a
// reply would wait behind a growing queue): the flood through it is paced,
// microseconds between batches of 64.
constexpr const char* kFloodThroughTheDaemon = "flood 3000";
#else
constexpr auto kWidenedBudget = kBudget;
constexpr const char* kFloodThroughTheDaemon = "flood";
#endif

// A change announced in the same stream just ahead of a request's reply is
// read by sd-bus during the request's call and queued there, where the
// socket no longer tells of it: the copy must still reach it with no other
// traffic. Many rounds, since the reader sees the socket wake in some.
TEST(GnomeShellWindowListFaults, AChangeQueuedDuringARequestsCallReachesTheCopyWithoutOtherTraffic) {
    FaultyOwner owner("change-beside-reply");
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    EXPECT_EQ(titlesOf(*windows), (std::vector<std::string>{"Serial 7", "Window 1"}));
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t before = list.copySerial();
        ASSERT_EQ(before, 7u + round);
        // The serial as read: the copy answers, and the change is announced.
        ASSERT_TRUE(windows = list.windows());
        EXPECT_EQ(list.callsInLastRequest(), 1u);
        EXPECT_EQ(titlesOf(*windows), (std::vector<std::string>{"Serial " + std::to_string(before), "Window 1"}));
        ASSERT_TRUE(waitUntil([&] { return list.copySerial() == before + 1; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kWidenedBudget)))
            << "the copy stayed at " << list.copySerial();
    }
}

// Changes told to a stand-in owner in `mode` after its first list
// (serial 7) reach the copy with no request, within `wait`; the next
// request then costs one call and answers the last list (serial 9).
void expectChangesReachTheCopy(const char* mode, int changes, std::chrono::milliseconds wait) {
    FaultyOwner owner(mode);
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    ASSERT_EQ(list.copySerial(), 7u);
    for (int i = 0; i < changes; ++i) ASSERT_TRUE(owner.tell("change"));
    EXPECT_TRUE(waitUntil([&] { return list.copySerial() == 9u; }, wait)) << "the copy stayed at " << list.copySerial();
    ASSERT_TRUE(windows = list.windows());
    EXPECT_EQ(list.callsInLastRequest(), 1u);
    EXPECT_EQ(titlesOf(*windows), (std::vector<std::string>{"Serial 9", "Window 1"}));
}

// Two changes in quick succession, the second announced while the list the
// first brought is on its way: the copy reaches the second with no request.
TEST(GnomeShellWindowListFaults, TwoChangesInQuickSuccessionBothReachTheCopy) {
    expectChangesReachTheCopy("two-changes", 1, std::chrono::duration_cast<std::chrono::milliseconds>(kWidenedBudget));
}

// A fetch the owner never answers is given up after the window list's
// budget, and a change announced behind it still reaches the copy with no
// request: the first change's fetch is lost, the second comes while it is
// awaited.
TEST(GnomeShellWindowListFaults, ALostFetchIsGivenUpAndTheChangeBehindItReachesTheCopy) {
    expectChangesReachTheCopy("lose-a-fetch", 2,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kBudget + kWidenedBudget));
}

// A flood of Changed from the name's owner: the stand-in's mode, and what
// it is told to start the flood (nothing: it floods from the start).
struct Flood {
    const char* mode;
    const char* start;
};
void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.mode; }

// The name's owner sends Changed without pause while the host asks: the
// reader lets go of the lock often enough that every answer is within the
// budget and is the list. Through a bus daemon (which relays the flood at
// its own pace) and straight from an owner that is the bus itself (which
// writes faster than the reader can take).
class GnomeShellWindowListFlood : public ::testing::TestWithParam<Flood> {};

INSTANTIATE_TEST_SUITE_P(, GnomeShellWindowListFlood,
                         ::testing::Values(Flood{"flood", kFloodThroughTheDaemon}, Flood{"bus-flood", nullptr}),
                         [](const auto& info) { return modeName(info.param.mode); });

TEST_P(GnomeShellWindowListFlood, ASignalFloodFromTheOwnerLeavesEachAnswerWithinTheBudgetAndCurrent) {
    FaultyOwner owner(GetParam().mode);
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    std::optional<WindowEntries> windows = list.windows();
    ASSERT_TRUE(windows);
    const std::vector<std::string> listed{"Serial 7", "Window 1"};
    ASSERT_EQ(titlesOf(*windows), listed);
    if (GetParam().start) {
        ASSERT_TRUE(owner.tell(GetParam().start));
    }
    ::usleep(200 * 1000);  // the flood under way
    for (int request = 0; request < 20; ++request) {
        SCOPED_TRACE("request " + std::to_string(request));
        EXPECT_LT(timedWindows(list, windows), kWidenedBudget);
        ASSERT_TRUE(windows);  // answered
        EXPECT_EQ(titlesOf(*windows), listed);
        ::usleep(50 * 1000);
    }
}

// The CPU time of this whole process (every thread), in milliseconds.
long processCpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Between requests the layer's thread sleeps: over an idle second after a
// few requests and a change, the process uses well under a tenth of a core.
TEST(GnomeShellWindowListFaults, TheLayerIsIdleBetweenRequests) {
    FaultyOwner owner("two-changes");
    ASSERT_TRUE(owner.ready());
    GnomeShellWindowList list;
    for (int request = 0; request < 3; ++request) ASSERT_TRUE(list.windows());
    ASSERT_TRUE(owner.tell("change"));
    ASSERT_TRUE(waitUntil([&] { return list.copySerial() == 9u; }));
    ASSERT_TRUE(list.windows());
    const long before = processCpuMilliseconds();
    ::sleep(1);
    const long used = processCpuMilliseconds() - before;
    EXPECT_LT(used, 100) << "ms of CPU over an idle second";
}

TEST(GnomeShellWindowListFaults, NoSessionBusMeansNoAnswerAndNoWait) {
    const std::string runtime = makeTempDirectory();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/bus").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    GnomeShellWindowList list;
    for (int request = 0; request < 3; ++request) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(list.windows());
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBudget);
        EXPECT_EQ(list.callsInLastRequest(), 0u);
    }
    removeTree(runtime);
}

}  // namespace
