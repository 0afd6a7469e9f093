// The built probe against a private Xvfb, with and without openbox: what
// reaches "titles" and "sahipler", and how faults of the X server end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/probe_process.h"
#include "x11/x_session.h"

namespace {

using namespace std::chrono_literals;
using Titles = std::vector<std::pair<std::string, std::string>>;

// (title, owner) pairs of one report, in report order.
Titles pairsOf(const nlohmann::json& report) {
    Titles out;
    if (!report.contains("titles") || !report.contains("sahipler")) return out;
    for (std::size_t i = 0; i < report["titles"].size() && i < report["sahipler"].size(); ++i)
        out.emplace_back(report["titles"][i].get<std::string>(), report["sahipler"][i].get<std::string>());
    return out;
}

// Runs a program to its end (10 s at most) and returns what it wrote to
// standard output.
std::string outputOf(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ChildProcess tool(argv, environment, ChildProcess::Options{false, false, true, {}});
    std::string text = tool.readRest(10s);
    EXPECT_TRUE(tool.waitExit(2s)) << argv[0] << " did not end";
    return text;
}

class ProbeOnX : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        runtime_ = makeTempDirectory();
        ASSERT_TRUE(server_.started()) << "Xvfb did not start";
        if (GetParam()) {
            manager_ = std::make_unique<WindowManager>(server_);
            ASSERT_TRUE(manager_->started()) << "openbox did not start";
        }
    }
    void TearDown() override { removeTree(runtime_); }
    bool managed() const { return GetParam(); }
    std::vector<std::string> environment() const { return probeEnvironment(runtime_, server_.display()); }

    // One report from a probe that keeps running.
    nlohmann::json report(ProbeProcess& probe) {
        const std::optional<std::string> line = probe.ask(10s);
        EXPECT_TRUE(line) << "no answer";
        return line ? parseReport(*line) : nlohmann::json();
    }

    std::string runtime_;
    XServer server_;
    std::unique_ptr<WindowManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(, ProbeOnX, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithOpenbox" : "WithoutWindowManager"; });

TEST_P(ProbeOnX, OnlyTitledApplicationWindowsAreReportedWithTheirOwners) {
    const std::string multiLine = "Plan: \"Q3\" \xf0\x9f\x9a\x80 C:\\dir\\file\nline two\r\n\ttab";
    // Listed bottom to top: the report starts with the last one.
    TestWindows windows(
        server_,
        {
            "net_wm_name=" + hex("Weekly sync \xe2\x80\x93 Call") + " class=" + classBytes("callapp", "Callapp"),
            "net_wm_name=" + hex("Main menu") + " type=MENU class=" + classBytes("m", "Menus"),
            "net_wm_name=" + hex("Panel") + " type=DOCK class=" + classBytes("p", "Panel"),
            "net_wm_name=" + hex("Desktop") + " type=DESKTOP class=" + classBytes("d", "Files"),
            "net_wm_name=" + hex("Tip") + " type=TOOLTIP override=1",
            "net_wm_name=" + hex("Toast") + " type=NOTIFICATION",
            "net_wm_name=" + hex("Pop-up") + " override=1",
            "net_wm_name=" + hex(multiLine) + " class=" + classBytes("n", "Notes"),
            "wm_name=" + hex("R\xe9sum\xe9") + " class=" + classBytes("w", "Writer"),
            "net_wm_name=" + hex("broken \xc3\x28 utf8"),
            "net_wm_name= class=" + classBytes("e", "Empty"),
            "class=" + classBytes("u", "Untitled"),
            "net_wm_name=" + hex("Hidden") + " map=0",
            "net_wm_name=" + hex("Minimised") + " iconic=1 class=" + classBytes("m", "Mini"),
            "net_wm_name=" + hex("Elsewhere") + " desktop=3 class=" + classBytes("o", "Other"),
            "net_wm_name=" + hex("Twin") + " class=" + classBytes("t", "Twins"),
            "net_wm_name=" + hex("Twin") + " class=" + classBytes("t", "Twins"),
        });
    ASSERT_TRUE(windows.ready());

    ProbeProcess probe(environment());
    const std::string line = probe.ask(10s).value_or("");
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one report, one line";
    const Titles reported = pairsOf(parseReport(line));
    Titles expected = {
        {"Twin", "Twins"},
        {"Twin", "Twins"},
        {"Elsewhere", "Other"},
        {"Minimised", "Mini"},
        {"broken \xef\xbf\xbd( utf8", ""},
        {"R\xc3\xa9sum\xc3\xa9", "Writer"},
        {multiLine, "Notes"},
        {"Weekly sync \xe2\x80\x93 Call", "Callapp"},
    };
    // Openbox stacks windows in mapping order too, minimised ones and
    // those of other desktops included.
    EXPECT_EQ(reported, expected);
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(ProbeOnX, AThousandWindowsAreAllReported) {
    TestWindows windows(server_, {"net_wm_name=" + hex("many") + " count=1000 class=" + classBytes("m", "Many")});
    ASSERT_TRUE(windows.ready());
    ASSERT_EQ(windows.ids().size(), 1000u);
    ProbeProcess probe(environment());
    for (int round = 0; round < 3; ++round) {
        const nlohmann::json r = report(probe);
        const Titles reported = pairsOf(r);
        ASSERT_EQ(reported.size(), 1000u) << "round " << round;
        // Front first: the window made last is on top.
        for (std::size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(reported[i].first, "many " + std::to_string(999 - i));
            EXPECT_EQ(reported[i].second, "Many");
        }
    }
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(ProbeOnX, AKilledServerGivesEmptyListsUntilItIsBack) {
    ProbeProcess probe(environment());
    {
        TestWindows windows(server_, {"net_wm_name=" + hex("before") + " class=" + classBytes("b", "Before")});
        ASSERT_TRUE(windows.ready());
        EXPECT_EQ(pairsOf(report(probe)), (Titles{{"before", "Before"}}));
        manager_.reset();
        server_.kill();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pairsOf(report(probe)), Titles{}) << "no server, request " << i;

    ASSERT_TRUE(server_.restart());
    if (managed()) {
        manager_ = std::make_unique<WindowManager>(server_);
        ASSERT_TRUE(manager_->started());
    }
    TestWindows windows(server_, {"net_wm_name=" + hex("after") + " class=" + classBytes("a", "After")});
    ASSERT_TRUE(windows.ready());
    EXPECT_EQ(pairsOf(report(probe)), (Titles{{"after", "After"}}));
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(ProbeOnX, AStoppedServerDoesNotHoldUpTheAnswer) {
    TestWindows windows(server_, {"net_wm_name=" + hex("frozen") + " class=" + classBytes("f", "Frozen")});
    ASSERT_TRUE(windows.ready());
    ProbeProcess probe(environment());
    EXPECT_EQ(pairsOf(report(probe)), (Titles{{"frozen", "Frozen"}}));

    server_.pause();
    // The connection is dropped after the first wait runs out; the next
    // requests have to connect to a server that accepts but never answers.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto line = probe.ask(5s);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("request %d to a stopped server: answered after %.1f ms\n", i, took.count());
        ASSERT_TRUE(line) << "request " << i << " got no answer while the server was stopped";
        EXPECT_EQ(pairsOf(parseReport(*line)), Titles{});
        EXPECT_LE(took, kXCallBudget + kLoadMargin) << "request " << i;
    }
    server_.resume();
    Titles back;
    for (int i = 0; i < 20 && back.empty(); ++i) back = pairsOf(report(probe));
    EXPECT_EQ(back, (Titles{{"frozen", "Frozen"}}));
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(ProbeOnX, WindowsVanishingWhileReadNeverBreakAReport) {
    TestWindows stable(server_, {"net_wm_name=" + hex("stays") + " class=" + classBytes("s", "Stable")});
    ASSERT_TRUE(stable.ready());
    TestWindows churn = TestWindows::churning(server_);
    ASSERT_TRUE(churn.ready());
    ProbeProcess probe(environment());
    for (int i = 0; i < 50; ++i) {
        const Titles reported = pairsOf(report(probe));
        EXPECT_EQ(std::count(reported.begin(), reported.end(), std::pair<std::string, std::string>("stays", "Stable")),
                  1)
            << "request " << i;
        for (const auto& [title, owner] : reported) {
            if (title == "stays") continue;
            EXPECT_EQ(title.rfind("churn ", 0), 0u) << title;
            EXPECT_EQ(owner, "Churn");
        }
    }
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

// A client rewriting its title as fast as it can, or 10 000 windows made
// and destroyed at once: every answer still comes within the budget, and
// the probe's memory stays bounded (it keeps nothing between requests).
TEST_P(ProbeOnX, FloodsNeitherDelayAnswersNorGrowMemory) {
    TestWindows stable(server_, {"net_wm_name=" + hex("stays") + " class=" + classBytes("s", "Stable")});
    ASSERT_TRUE(stable.ready());
    // The probe reads a title of at most 256 KiB here, once per request.
    // AddressSanitizer holds up to 256 MiB of freed memory in quarantine and
    // pads every allocation, ThreadSanitizer keeps shadow memory for every
    // byte touched: there only a runaway is caught; the release run holds
    // the real bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kPeakBoundKiB = 768 * 1024;
#else
    constexpr long kPeakBoundKiB = 64 * 1024;
#endif
    for (const char* mode : {"flood", "burst"}) {
        SCOPED_TRACE(mode);
        TestWindows flood = TestWindows::churning(server_, mode);
        ASSERT_TRUE(flood.ready());
        ProbeProcess probe(environment());
        double slowest = 0;
        int withStable = 0;
        for (int i = 0; i < 30; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto line = probe.ask(5s);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            slowest = std::max(slowest, took.count());
            ASSERT_TRUE(line) << "request " << i;
            const Titles reported = pairsOf(parseReport(*line));
            withStable +=
                std::count(reported.begin(), reported.end(), std::pair<std::string, std::string>("stays", "Stable"));
            EXPECT_LE(took, kXCallBudget + kLoadMargin) << "request " << i;
        }
        const long peak = probe.peakResidentKiB();
        std::printf("%s: slowest answer %.1f ms, %d of 30 answers listed the stable window, peak %ld KiB\n", mode,
                    slowest, withStable, peak);
        EXPECT_GT(peak, 0);
        EXPECT_LE(peak, kPeakBoundKiB);
        if (std::string_view(mode) == "flood") {
            EXPECT_EQ(withStable, 30) << "a flooded title cost other windows";
        }
        probe.closeInput();
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_EQ(probe.errorOutput(), "");
    }
}

// A host that asks every few seconds while a client rewrites its title as
// fast as it can: the events are read as they come, so every answer is
// within the budget and lists the other window, and the X server holds no
// growing queue of events for the probe.
TEST_P(ProbeOnX, ATitleFloodWhileTheHostWaitsCostsNeitherAnswersNorServerMemory) {
    TestWindows stable(server_, {"net_wm_name=" + hex("stays") + " class=" + classBytes("s", "Stable")});
    ASSERT_TRUE(stable.ready());
    TestWindows flood = TestWindows::churning(server_, "retitle");
    ASSERT_TRUE(flood.ready());
    ProbeProcess probe(environment());
    ASSERT_TRUE(probe.ask(5s));  // connected, the copy read
    const long baseline = residentKiB(server_.pid());
    ASSERT_GT(baseline, 0);
    long peak = baseline;
    double slowest = 0;
    const std::chrono::milliseconds gaps[] = {3000ms, 300ms, 1000ms, 2500ms, 500ms, 3000ms, 1500ms};
    for (std::size_t i = 0; i < std::size(gaps); ++i) {
        for (auto waited = 0ms; waited < gaps[i]; waited += 100ms) {
            std::this_thread::sleep_for(100ms);
            peak = std::max(peak, residentKiB(server_.pid()));
        }
        const auto start = std::chrono::steady_clock::now();
        const auto line = probe.ask(5s);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took.count());
        ASSERT_TRUE(line) << "request " << i;
        const Titles reported = pairsOf(parseReport(*line));
        EXPECT_EQ(std::count(reported.begin(), reported.end(), std::pair<std::string, std::string>("stays", "Stable")),
                  1)
            << "request " << i << " after " << gaps[i].count() << " ms";
        EXPECT_LE(took, kXCallBudget + kLoadMargin) << "request " << i;
    }
    std::printf("flood, sparse requests: slowest answer %.1f ms; Xvfb resident %ld KiB at first, %ld KiB at most\n",
                slowest, baseline, peak);
    // An unread queue would grow by megabytes a second. Openbox itself
    // reads the flood's title changes slower than they come (the server's
    // memory grows by ~8 MiB a second with no probe at all), so the bound
    // holds the probe to account only on a bare server.
    if (!managed()) {
        EXPECT_LE(peak - baseline, 16 * 1024) << "the server's memory grew";
    }
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST(ProbeOnOpenbox, TitlesAndClassesAgreeWithWmctrl) {
    XServer server;
    ASSERT_TRUE(server.started());
    WindowManager manager(server);
    ASSERT_TRUE(manager.started());
    const std::string runtime = makeTempDirectory();
    TestWindows windows(
        server,
        {
            "net_wm_name=" + hex("Weekly sync \xe2\x80\x93 Call") + " class=" + classBytes("callapp", "Callapp"),
            "net_wm_name=" + hex("Inbox (3) \xf0\x9f\x93\xab") + " class=" + classBytes("mail", "Mail"),
            "net_wm_name=" + hex("notes.txt - Editor") + " class=" + classBytes("editor", "Editor"),
            "net_wm_name=" + hex("Minimised") + " iconic=1 class=" + classBytes("m", "Mini"),
            "net_wm_name=" + hex("Elsewhere") + " desktop=1 class=" + classBytes("o", "Other"),
            "net_wm_name=" + hex("Dialog") + " type=DIALOG class=" + classBytes("d", "Dialogs"),
        });
    ASSERT_TRUE(windows.ready());

    ProbeProcess probe(probeEnvironment(runtime, server.display()));
    Titles reported = pairsOf(parseReport(probe.ask(10s).value_or("")));
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");

    // wmctrl -lx: id, desktop, instance.class, machine, title.
    const std::string listing =
        outputOf({"/usr/bin/wmctrl", "-lx"}, {"DISPLAY=" + server.display(), "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    Titles listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, desktop, cls, machine;
        fields >> id >> desktop >> cls >> machine;
        std::string title;
        std::getline(fields, title);
        title.erase(0, title.find_first_not_of(' '));
        listed.emplace_back(title, cls.substr(cls.find('.') + 1));
    }
    ASSERT_EQ(listed.size(), windows.ids().size()) << listing;
    std::sort(reported.begin(), reported.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(reported, listed) << listing;
    removeTree(runtime);
}

// The report follows the stacking the manager keeps, not the order in
// which windows were mapped: windows raised with wmctrl come first.
TEST(ProbeOnOpenbox, ARaisedWindowComesFirst) {
    XServer server;
    ASSERT_TRUE(server.started());
    WindowManager manager(server);
    ASSERT_TRUE(manager.started());
    const std::string runtime = makeTempDirectory();
    TestWindows windows(server, {"net_wm_name=" + hex("Alpha") + " class=" + classBytes("a", "A"),
                                 "net_wm_name=" + hex("Bravo") + " class=" + classBytes("b", "B"),
                                 "net_wm_name=" + hex("Charlie") + " class=" + classBytes("c", "C")});
    ASSERT_TRUE(windows.ready());
    const std::vector<std::string> toolEnvironment = {"DISPLAY=" + server.display(), "LANG=C.UTF-8"};
    ProbeProcess probe(probeEnvironment(runtime, server.display()));
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& [title, owner] : pairsOf(parseReport(probe.ask(10s).value_or("")))) out.push_back(title);
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Charlie", "Bravo", "Alpha"}));

    struct Step {
        std::vector<std::string> wmctrl;
        std::uint32_t raised;
        std::vector<std::string> order;
    };
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", windows.ids()[0]);
    const Step steps[] = {
        {{"/usr/bin/wmctrl", "-i", "-a", id}, windows.ids()[0], {"Alpha", "Charlie", "Bravo"}},
        {{"/usr/bin/wmctrl", "-a", "Bravo"}, windows.ids()[1], {"Bravo", "Alpha", "Charlie"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.wmctrl.back());
        outputOf(step.wmctrl, toolEnvironment);
        // Once the manager's stacking list shows it on top, the next request does.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::vector<std::uint32_t> stacking;
        while (std::chrono::steady_clock::now() < deadline) {
            stacking = rootWindowList(server, "_NET_CLIENT_LIST_STACKING");
            if (!stacking.empty() && stacking.back() == step.raised) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(stacking.empty());
        ASSERT_EQ(stacking.back(), step.raised) << "openbox did not raise the window";
        EXPECT_EQ(titles(), step.order);
    }
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
    removeTree(runtime);
}

TEST(ProbeWithAuthority, TheCookieOfTheAuthorityFileIsUsed) {
    const std::string directory = makeTempDirectory();
    const std::string authority = directory + "/authority";
    // The server reads its file at start, before its display number is
    // known here, so the entry is for any host and any display.
    const std::string cookie = "0123456789abcdef0123456789abcdef";
    {
        std::ofstream file(authority, std::ios::binary | std::ios::trunc);
        auto field = [&](const std::string& bytes) {
            file.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 0xFF));
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
        std::string key;
        for (std::size_t i = 0; i < cookie.size(); i += 2)
            key += static_cast<char>(std::stoi(cookie.substr(i, 2), nullptr, 16));
        file.put('\xff').put('\xff');  // FamilyWild: any host, any display
        field("");
        field("");
        field("MIT-MAGIC-COOKIE-1");
        field(key);
    }
    XServer server(authority);
    ASSERT_TRUE(server.started());
    TestWindows windows(server, {"net_wm_name=" + hex("secret") + " class=" + classBytes("s", "Secret")});
    ASSERT_TRUE(windows.ready());

    struct Case {
        const char* name;
        std::string authorityFile;
        Titles expected;
    };
    const Case cases[] = {
        {"with the cookie", authority, {{"secret", "Secret"}}},
        {"without an authority file", directory + "/missing", {}},
        {"with a directory for a file", directory, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = probeEnvironment(directory, server.display());
        environment.push_back("XAUTHORITY=" + c.authorityFile);
        ProbeProcess probe(environment);
        EXPECT_EQ(pairsOf(parseReport(probe.ask(10s).value_or(""))), c.expected);
        probe.closeInput();
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_EQ(probe.errorOutput(), "");
    }
    removeTree(directory);
}

}  // namespace
