// The live copy of the X11 window list against a private Xvfb: each
// answer as current as a fresh read, changes no event tells, floods of
// events, managers that come and go, and what an unchanged list costs.
#include "x11_window_list.h"
#include "x11_window_list_hooks.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/commands.h"
#include "x11/random_x_client.h"
#include "x11/window_list_fixture.h"
#include "x11/x_session.h"

namespace {

using namespace std::chrono_literals;

// ChangeWindowAttributes sends no event: a listed window made
// override-redirect is seen by the attributes read with the barrier.
TEST_P(WindowList, AWindowMadeOverrideRedirectIsSeenByTheNextCall) {
    TestWindows windows(server_, {"net_wm_name=" + hex("flips") + " class=" + classBytes("f", "Flips")});
    ASSERT_TRUE(windows.ready());
    const auto before = windowList();
    ASSERT_TRUE(before);
    const Listed* w = find(*before, windows.ids()[0]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->layer, 0);

    Client client(server_);
    ASSERT_TRUE(client.ready());
    const std::uint32_t on = 1;
    xcb_change_window_attributes(client.get(), windows.ids()[0], XCB_CW_OVERRIDE_REDIRECT, &on);
    client.sync();
    const auto fresh = windowList(true);
    const auto live = windowList();
    ASSERT_TRUE(fresh && live);
    EXPECT_EQ(*live, *fresh);
    w = find(*live, windows.ids()[0]);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->layer, 0) << "an override-redirect window is no ordinary application window";
}

// A change made while a full read runs (here: a window raised after the
// stacking was read) is seen by the next call: its event is kept.
TEST_P(WindowList, AChangeDuringAFullReadIsSeenByTheNextCall) {
    TestWindows windows(server_, {"net_wm_name=" + hex("A"), "net_wm_name=" + hex("B"), "net_wm_name=" + hex("C")});
    ASSERT_TRUE(windows.ready());
    Client client(server_);
    ASSERT_TRUE(client.ready());
    const xcb_window_t a = openbox() ? client.topLevelOf(windows.ids()[0]) : windows.ids()[0];
    // A fresh copy, so that the next call reads everything.
    x11Disconnect();
    int calls = 0;
    x11SetBeforePropertyReadsHook([&](const std::vector<std::uint32_t>&) {
        if (calls++) return;
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(client.get(), a, XCB_CONFIG_WINDOW_STACK_MODE, above);
        client.sync();
    });
    const auto during = windowList();
    x11SetBeforePropertyReadsHook({});
    ASSERT_TRUE(during);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(listedTitles(*during), (std::vector<std::string>{"C", "B", "A"})) << "read before the raise";
    expectTitles({"A", "C", "B"}, "after the raise");
}

// A client rewriting its title as fast as it can: its window is read on
// every call instead of followed event by event, so the events stop, and
// each answer still holds a title at least as new as the one a fresh read
// saw just before the call.
TEST_P(WindowList, AFloodedTitleIsReadOnEachCallInsteadOfFollowed) {
    TestWindows stable(server_, {"net_wm_name=" + hex("stays")});
    ASSERT_TRUE(stable.ready());
    TestWindows flood = TestWindows::churning(server_, "retitle");
    ASSERT_TRUE(flood.ready());
    auto counterOf = [](const std::vector<Listed>& list) -> long {
        for (const Listed& w : list)
            if (w.title && w.title->rfind("retitled ", 0) == 0) return std::stol(w.title->substr(9));
        return -1;
    };
    // Until a manager has taken the flood window, and the copy has found
    // it noisy.
    for (int i = 0; i < 200 && counterOf(freshList()) < 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(windowList());
        std::this_thread::sleep_for(200ms);
    }
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t taken = x11EventsTaken();
        std::this_thread::sleep_for(300ms);
        const std::uint64_t idle = x11EventsTaken() - taken;
        const auto before = windowList(true);
        const auto live = windowList();
        const auto after = windowList(true);
        ASSERT_TRUE(before && live && after) << "call " << i;
        EXPECT_NE(find(*live, stable.ids()[0]), nullptr) << "call " << i;
        const long seen = counterOf(*before), answered = counterOf(*live), later = counterOf(*after);
        EXPECT_GE(seen, 0);
        EXPECT_LE(seen, answered) << "call " << i << ": the answer is older than the call";
        EXPECT_LE(answered, later) << "call " << i;
        EXPECT_LT(idle, 1000u) << "call " << i << ": the flood's events are still asked for";
        std::printf("call %d: %llu events while idle, titles %ld <= %ld <= %ld\n", i,
                    static_cast<unsigned long long>(idle), seen, answered, later);
    }
}

// A title rewritten a few thousand times a second while nobody asks: the
// reading thread alone quiets the window once it has made more property
// events than the bound (256) since it was last read, so the events read
// while idle stop; the next answer still holds the newest title.
TEST_P(WindowList, AModerateTitleFloodIsQuietedByTheReadingThreadAlone) {
    TestWindows windows(server_, {"net_wm_name=" + hex("paced 0") + " class=" + classBytes("p", "Paced")});
    ASSERT_TRUE(windows.ready());
    const xcb_window_t w = windows.ids()[0];
    std::optional<std::vector<Listed>> list;
    for (int i = 0; i < 200 && !(list && find(*list, w)); ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        list = windowList();
    }
    ASSERT_TRUE(list && find(*list, w)) << "the window was never listed";
    std::this_thread::sleep_for(200ms);  // a manager's last reactions
    ASSERT_TRUE(windowList());

    Client pacer(server_);
    ASSERT_TRUE(pacer.ready());
    const xcb_atom_t name = pacer.atom("_NET_WM_NAME"), utf8 = pacer.atom("UTF8_STRING");
    unsigned made = 0;
    std::string last;
    // Three changes a millisecond, each batch done on the server before the
    // count is looked at.
    auto rename = [&](unsigned count) {
        auto next = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < count; ++i) {
            last = "paced " + std::to_string(++made);
            xcb_change_property(pacer.get(), XCB_PROP_MODE_REPLACE, w, name, utf8, 8,
                                static_cast<std::uint32_t>(last.size()), last.data());
            if (made % 3 == 0) {
                xcb_flush(pacer.get());
                std::this_thread::sleep_until(next += 1ms);
            }
            if (made % 64 == 0) pacer.sync();
        }
        pacer.sync();
    };
    const std::uint64_t start = x11EventsTaken();
    rename(2048);
    const std::uint64_t untilQuiet = x11EventsTaken() - start;
    rename(1024);
    const std::uint64_t quieted = x11EventsTaken() - start - untilQuiet;
    std::printf("%llu events over the first 2048 changes, %llu over the next 1024\n",
                static_cast<unsigned long long>(untilQuiet), static_cast<unsigned long long>(quieted));
    // The bound, what was on its way while the quieting was sent, and a
    // manager's own property changes on the window (openbox writes its
    // visible name after each title).
    EXPECT_LE(untilQuiet, 3u * 256u) << "the window was not quieted past the bound";
    EXPECT_LE(quieted, 8u) << "the flood's events are still read while nobody asks";
    list = windowList();
    ASSERT_TRUE(list);
    const Listed* listed = find(*list, w);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->title, last) << "a quieted window is read by each call";
}

// After every step of a seeded random run the live copy equals a fresh full
// read on a connection of its own. A window manager reacts on its own time
// and may take a window out of its list and put it back (a client window
// reparented to the root is unmanaged, then managed again when its map
// request is handled): two fresh reads around the live one that agree do
// not prove the server held still between them, so the comparison is made
// only when nothing reached the root meanwhile either.
TEST_P(WindowList, TheLiveCopyEqualsAFreshReadAfterEveryChange) {
    const std::uint32_t seed = randomRunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomClient client(server_, seed);
    ASSERT_TRUE(client.ready());
    RootActivity root(server_);
    const int steps = openbox() ? 1500 : 3000;
    int compared = 0;
    for (int step = 0; step < steps; ++step) {
        if (openbox() && (step == steps / 3 || step == 2 * steps / 3)) {
            // The manager leaves, and comes back, mid-run.
            if (manager_)
                manager_.reset();
            else
                startManager();
            ASSERT_FALSE(HasFatalFailure());
        }
        const std::string what = client.step();
        bool settled = false;
        for (int attempt = 0; attempt < 200 && !settled; ++attempt) {
            root.quiet();
            const auto before = windowList(true);
            const auto live = windowList();
            const auto after = windowList(true);
            ASSERT_TRUE(before && live && after) << "step " << step;
            const bool still = root.quiet();
            if (*before != *after || !still) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            settled = true;
            ++compared;
            ASSERT_EQ(*live, *after) << "step " << step << " (" << what << "), seed " << seed;
        }
        ASSERT_TRUE(settled) << "the server never held still after step " << step;
    }
    std::printf("%d steps compared\n", compared);
}

// When nothing changed, one round trip proves the copy current: the
// barrier alone where the server records changes of override-redirect for
// us (they send no event), else with the attributes of each listed window;
// no property is read again. The list handed up is the same object every
// time.
TEST_P(WindowList, AnUnchangedListCostsOneRoundTrip) {
    TestWindows windows(server_, {"net_wm_name=" + hex("quiet") + " class=" + classBytes("q", "Quiet")});
    ASSERT_TRUE(windows.ready());
    ASSERT_TRUE(windowList());
    std::this_thread::sleep_for(200ms);  // a manager's last reactions
    ASSERT_TRUE(windowList());
    const std::optional<WindowEntries> first = x11Windows();
    ASSERT_TRUE(first);
    const std::uint64_t requests = x11RequestsInLastCall();
    for (int i = 0; i < 20; ++i) {
        const std::optional<WindowEntries> again = x11Windows();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), first->get()) << "call " << i;
        EXPECT_EQ(x11RoundTripsInLastCall(), 1u) << "call " << i;
        EXPECT_EQ(x11RequestsInLastCall(), requests) << "call " << i;
        if (GetParam() == Session::openboxWithoutRecord)
            EXPECT_LE(x11RequestsInLastCall(), 1 + (*again)->size() + 8) << "call " << i;
        else
            EXPECT_EQ(x11RequestsInLastCall(), 1u) << "call " << i;
    }
    const auto list = windowList();
    ASSERT_TRUE(list);
    EXPECT_NE(find(*list, windows.ids()[0]), nullptr);
}

// A manager that puts no frames around its clients need leave no trace at
// the root when it comes or dies: here its check window sits deep inside
// another client's windows, below where frames are looked into. The copy
// sees its end on the check window, and a successor by the root's
// properties.
TEST_F(WithOwnManager, AFramelessManagerThatDiesOrIsReplacedIsNoticed) {
    ASSERT_NO_FATAL_FAILURE(makeApps());
    expectTitles({"two", "one"}, "no manager");

    auto first = std::make_unique<Client>(server_);
    ASSERT_TRUE(first->ready());
    startFramelessManager(*first, one_);
    expectTitles({"one"}, "the first manager lists one");

    first.reset();  // its check window goes with its connection; the root keeps its stale lists
    expectTitles({"two", "one"}, "the first manager died");

    Client second(server_);
    ASSERT_TRUE(second.ready());
    startFramelessManager(second, two_);
    expectTitles({"two"}, "a second manager lists two");
}

// A successor that names itself on the root and leaves the dead manager's
// client lists as they were: nothing but the root's check window tells
// the change, and the next answer must follow it. Before it comes, the
// dead manager's name on the root must not cost every call a full read.
TEST_F(WithOwnManager, ASuccessorThatKeepsTheDeadManagersListsIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(makeApps());
    auto first = std::make_unique<Client>(server_);
    ASSERT_TRUE(first->ready());
    startFramelessManager(*first, one_);
    expectTitles({"one"}, "the first manager lists one");

    first.reset();  // its check window goes; the root still names it, and keeps its lists
    expectTitles({"two", "one"}, "the first manager died");
    ASSERT_TRUE(windowList());
    EXPECT_EQ(x11RoundTripsInLastCall(), 1u) << "nothing changed since the last call";

    Client second(server_);
    ASSERT_TRUE(second.ready());
    startFramelessManager(second, std::nullopt);
    const auto live = windowList();
    ASSERT_TRUE(live);
    EXPECT_EQ(listedTitles(*live), std::vector<std::string>{"one"}) << "the successor's lists were not followed";
    EXPECT_EQ(*live, freshList());
}

}  // namespace
