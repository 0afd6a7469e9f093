// CGWindowListCopyWindowInfo over xcb, called in-process against a private
// Xvfb, with and without openbox: what is read of each window, which
// windows, in which order, and a server that goes away.
#include "x11_window_list_hooks.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11/window_list_fixture.h"
#include "x11/x_session.h"

namespace {

using namespace std::chrono_literals;

// All the windows of the table are made first and one windowList() call reads them, so a window
// that spoils the call spoils it for the whole table. Row, description and window id share one
// index throughout.
TEST_P(WindowList, EachKindOfWindowIsDescribed) {
    // nonZero leaves the exact number open; absent means the window must not be in the list at
    // all.
    enum Layer { zero, nonZero, absent };
    struct Case {
        const char* name;
        std::string description;
        Layer managedLayer, unmanagedLayer;  // with and without a window manager
        // Nullopt stands for a missing value, so an empty title and no title are different
        // results.
        std::optional<std::string> title, owner;
        bool ownPid = false;  // the helper's pid and executable name
    };
    // 2^20 bytes, which become 2,097,152 hex digits in one description line.
    const std::string bigTitle(1 << 20, 'x');
    // Quotes, spaces and a line break can be sent because the text travels as hex; the helper
    // splits its input at line ends and spaces.
    const std::string emoji = "Standup \xf0\x9f\x93\x9e \"quoted\" back\\slash\nsecond line\r\tend";
    // The override-redirect rows expect absent under a manager and a non-zero layer without one.
    // Rows with raw= write a property with an unfitting type or format and expect it to be passed
    // over, with WM_NAME as the fallback where it is given; the xdotool row is the exception,
    // since its STRING bytes are read as UTF-8. With NO_SUCH_TYPE,NORMAL,DOCK the unknown type is
    // skipped and NORMAL decides before DOCK.
    const Case cases[] = {
        {"UTF-8 title and class",
         "net_wm_name=" + hex("Weekly sync \xe2\x80\x93 Call") + " class=" + classBytes("callapp", "Callapp"), zero,
         zero, "Weekly sync \xe2\x80\x93 Call", "Callapp"},
        {"emoji, quotes, backslashes, line breaks", "net_wm_name=" + hex(emoji) + " class=" + classBytes("c", "Chat"),
         zero, zero, emoji, "Chat"},
        {"Latin-1 WM_NAME only", "wm_name=" + hex("Caf\xe9 \xbd") + " class=" + classBytes("e", "Editor"), zero, zero,
         "Caf\xc3\xa9 \xc2\xbd", "Editor"},
        {"UTF8_STRING WM_NAME", "wm_name=" + hex("\xc3\xa9t\xc3\xa9") + " wm_name_type=UTF8_STRING", zero, zero,
         "\xc3\xa9t\xc3\xa9", std::nullopt},
        {"COMPOUND_TEXT WM_NAME", "wm_name=" + hex("na\xefve \x1b%G\xe2\x9c\x93\x1b%@") + " wm_name_type=COMPOUND_TEXT",
         zero, zero, "na\xc3\xafve \xe2\x9c\x93", std::nullopt},
        {"_NET_WM_NAME wins over WM_NAME", "net_wm_name=" + hex("new") + " wm_name=" + hex("old"), zero, zero, "new",
         std::nullopt},
        {"invalid UTF-8 in _NET_WM_NAME", "net_wm_name=" + hex("bad \xff\xc0 end"), zero, zero,
         "bad \xef\xbf\xbd\xef\xbf\xbd end", std::nullopt},
        {"empty title", "net_wm_name= class=" + classBytes("q", "Quiet"), zero, zero, "", "Quiet"},
        {"no title", "class=" + classBytes("n", "Nameless"), zero, zero, std::nullopt, "Nameless"},
        {"no WM_CLASS: the process's name", "net_wm_name=" + hex("classless") + " pid=self", zero, zero, "classless",
         "x11_window_maker", true},
        {"no WM_CLASS, client on another machine",
         "net_wm_name=" + hex("remote") + " pid=self machine=" + hex("elsewhere.example"), zero, zero, "remote",
         std::nullopt},
        {"WM_CLASS without a class part", "net_wm_name=" + hex("instance only") + " class=" + hex("inst"), zero, zero,
         "instance only", std::nullopt},
        {"no owner at all", "net_wm_name=" + hex("orphan"), zero, zero, "orphan", std::nullopt},
        {"dialog", "net_wm_name=" + hex("dialog") + " type=DIALOG", zero, zero, "dialog", std::nullopt},
        {"utility", "net_wm_name=" + hex("utility") + " type=UTILITY", zero, zero, "utility", std::nullopt},
        {"toolbar", "net_wm_name=" + hex("toolbar") + " type=TOOLBAR", zero, zero, "toolbar", std::nullopt},
        {"unknown type then normal", "net_wm_name=" + hex("normal") + " type=NO_SUCH_TYPE,NORMAL,DOCK", zero, zero,
         "normal", std::nullopt},
        {"dock", "net_wm_name=" + hex("dock") + " type=DOCK", nonZero, nonZero, "dock", std::nullopt},
        {"menu", "net_wm_name=" + hex("menu") + " type=MENU", nonZero, nonZero, "menu", std::nullopt},
        {"tooltip", "net_wm_name=" + hex("tooltip") + " type=TOOLTIP", nonZero, nonZero, "tooltip", std::nullopt},
        {"notification", "net_wm_name=" + hex("notification") + " type=NOTIFICATION", nonZero, nonZero, "notification",
         std::nullopt},
        {"splash", "net_wm_name=" + hex("splash") + " type=SPLASH", nonZero, nonZero, "splash", std::nullopt},
        // "Always on top" is the user's toggle on an ordinary window.
        {"kept above", "net_wm_name=" + hex("above") + " state=ABOVE", zero, zero, "above", std::nullopt},
        {"desktop", "net_wm_name=" + hex("desktop") + " type=DESKTOP", absent, absent, std::nullopt, std::nullopt},
        {"override-redirect pop-up", "net_wm_name=" + hex("popup") + " override=1", absent, nonZero, "popup",
         std::nullopt},
        {"_NET_WM_NAME typed STRING holding UTF-8, as xdotool sets it",
         "raw=_NET_WM_NAME:STRING:8:" + hex("Renamed \xe2\x9c\x93"), zero, zero, "Renamed \xe2\x9c\x93", std::nullopt},
        {"override-redirect tooltip", "net_wm_name=" + hex("tip") + " override=1 type=TOOLTIP", absent, nonZero, "tip",
         std::nullopt},
        {"minimised", "net_wm_name=" + hex("minimised") + " iconic=1", zero, zero, "minimised", std::nullopt},
        {"on another desktop", "net_wm_name=" + hex("elsewhere") + " desktop=2", zero, zero, "elsewhere", std::nullopt},
        {"unmapped", "net_wm_name=" + hex("unmapped") + " map=0", absent, absent, std::nullopt, std::nullopt},
        {"a 1 MiB title kept whole", "net_wm_name=" + hex(bigTitle), zero, zero, bigTitle, std::nullopt},
        {"_NET_WM_NAME of format 32 is not text",
         "raw=_NET_WM_NAME:UTF8_STRING:32:" + hex("abcdefgh") + " wm_name=" + hex("fallback"), zero, zero, "fallback",
         std::nullopt},
        {"_NET_WM_NAME of a non-text type",
         "raw=_NET_WM_NAME:INTEGER:8:" + hex("1234") + " wm_name=" + hex("fallback2"), zero, zero, "fallback2",
         std::nullopt},
        {"a pid of the wrong type", "net_wm_name=" + hex("badpid") + " raw=_NET_WM_PID:STRING:8:" + hex("1234"), zero,
         zero, "badpid", std::nullopt},
        {"a window type list of the wrong format",
         "net_wm_name=" + hex("badtype") + " raw=_NET_WM_WINDOW_TYPE:ATOM:8:" + hex("xyz"), zero, zero, "badtype",
         std::nullopt},
        {"WM_CLASS of an unknown type",
         "net_wm_name=" + hex("badclass") + " raw=WM_CLASS:INTEGER:8:" + classBytes("a", "B"), zero, zero, "badclass",
         std::nullopt},
    };
    // Pushed in table order; the helper reports ids in creation order, which is what lets ids()[i]
    // belong to cases[i].
    std::vector<std::string> descriptions;
    for (const Case& c : cases) descriptions.push_back(c.description);
    TestWindows windows(server_, descriptions);
    ASSERT_TRUE(windows.ready());
    ASSERT_EQ(windows.ids().size(), std::size(cases));

    const auto list = windowList();
    ASSERT_TRUE(list);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Layer expected = managed() ? c.managedLayer : c.unmanagedLayer;
        const Listed* w = find(*list, windows.ids()[i]);
        if (expected == absent) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        if (expected == zero)
            EXPECT_EQ(w->layer, 0);
        else
            EXPECT_NE(w->layer, 0);
        EXPECT_EQ(w->title, c.title);
        // The owner is compared in both branches; the pid is what differs. Without ownPid it must
        // be missing, also where the window carries one: the row with another machine names a pid
        // that means nothing here, and another row gives it the wrong type.
        if (c.ownPid) {
            EXPECT_EQ(w->owner, c.owner);
            EXPECT_EQ(w->pid, windows.pid());
        } else {
            EXPECT_EQ(w->owner, c.owner);
            EXPECT_EQ(w->pid, std::nullopt);
        }
    }
    // Nothing but the helper's windows (and, without a window manager, no
    // window of openbox's either) is described with a title.
    for (const Listed& w : *list)
        if (w.title) {
            EXPECT_NE(std::find(windows.ids().begin(), windows.ids().end(), w.number), windows.ids().end());
        }
}

TEST_P(WindowList, FrontmostWindowComesFirst) {
    // Each window is mapped after the one before, so it is stacked above it.
    TestWindows windows(server_,
                        {"net_wm_name=" + hex("back"), "net_wm_name=" + hex("middle"), "net_wm_name=" + hex("front")});
    ASSERT_TRUE(windows.ready());
    const auto list = windowList();
    ASSERT_TRUE(list);
    std::vector<std::string> titles;
    for (const Listed& w : *list)
        if (w.title) titles.push_back(*w.title);
    // Compares the whole sequence, so a missing or extra titled window fails as well as a wrong
    // order. The last window mapped comes first.
    EXPECT_EQ(titles, (std::vector<std::string>{"front", "middle", "back"}));
}

// Title and class are equal, so the ids are what tells the two apart; a reader that merged equal
// entries would lose one.
TEST_P(WindowList, TwoWindowsWithTheSameTitleAreBothListed) {
    TestWindows windows(server_, {"net_wm_name=" + hex("Same") + " class=" + classBytes("a", "A"),
                                  "net_wm_name=" + hex("Same") + " class=" + classBytes("a", "A")});
    ASSERT_TRUE(windows.ready());
    const auto list = windowList();
    ASSERT_TRUE(list);
    for (std::uint32_t id : windows.ids()) {
        const Listed* w = find(*list, id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->title, "Same");
    }
}

TEST_P(WindowList, WindowsVanishingWhileReadAreSkipped) {
    TestWindows churn = TestWindows::churning(server_);
    ASSERT_TRUE(churn.ready());
    TestWindows stable(server_, {"net_wm_name=" + hex("stays") + " class=" + classBytes("s", "Stable")});
    ASSERT_TRUE(stable.ready());
    // Whether a window vanishes in the middle of a read is a matter of timing; a hundred calls
    // give it many chances.
    for (int i = 0; i < 100; ++i) {
        const auto list = windowList();
        ASSERT_TRUE(list) << "call " << i;
        const Listed* w = find(*list, stable.ids()[0]);
        ASSERT_NE(w, nullptr) << "call " << i;
        EXPECT_EQ(w->title, "stays");
        for (const Listed& each : *list)
            if (each.title && *each.title != "stays") {
                // rfind with position 0 tests for a prefix: it gives 0 when the title starts with
                // it and npos otherwise.
                EXPECT_EQ(each.title->rfind("churn ", 0), 0u) << *each.title;
            }
    }
}

TEST_P(WindowList, ARestartedServerIsSeenByTheNextCall) {
    {
        // The inner scope ends these windows before their server is killed.
        TestWindows windows(server_, {"net_wm_name=" + hex("before")});
        ASSERT_TRUE(windows.ready());
        const auto list = windowList();
        ASSERT_TRUE(list);
        ASSERT_NE(find(*list, windows.ids()[0]), nullptr);
    }
    // The manager is a client of the server, so it is ended first.
    manager_.reset();
    server_.kill();
    // This call meets the dead connection while no server runs on the display, so it must come
    // back empty. It also sets this test apart from the later one, where the new server is up
    // before the next call.
    EXPECT_FALSE(windowList()) << "no server, no list";
    ASSERT_TRUE(server_.restart());
    startManager();
    // A fatal failure inside a called function ends that function but not the test, so one in
    // startManager() is picked up here.
    if (HasFatalFailure()) return;
    TestWindows windows(server_, {"net_wm_name=" + hex("after")});
    ASSERT_TRUE(windows.ready());
    const auto list = windowList();
    ASSERT_TRUE(list);
    const Listed* w = find(*list, windows.ids()[0]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "after");
}

// The order is the server's stacking, each frame standing for its client.
// A is raised: by itself without a manager, through a configure request
// that twm carries out on A's frame, and under openbox through its frame,
// after which openbox's stacking list is written in reverse.
TEST_P(WindowList, TheServersStackingGivesTheOrder) {
    // Mapped in this order, so C starts on top and A at the bottom.
    TestWindows windows(server_, {"net_wm_name=" + hex("A"), "net_wm_name=" + hex("B"), "net_wm_name=" + hex("C")});
    ASSERT_TRUE(windows.ready());
    // A failed call counts as an empty list, so the comparison fails instead of dereferencing
    // nothing.
    auto titles = [] { return listedTitles(windowList().value_or(std::vector<Listed>{})); };
    EXPECT_EQ(titles(), (std::vector<std::string>{"C", "B", "A"}));

    Client client(server_);
    ASSERT_TRUE(client.ready());
    xcb_connection_t* c = client.get();
    const xcb_window_t root = client.root();
    const xcb_window_t a = windows.ids()[0];
    // The child of the root that holds A, which is what the root's stacking order shows. The loop
    // below searches for it among the root's children.
    const xcb_window_t frame = client.topLevelOf(a);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    // With no sibling given, the stack mode puts the window above all its siblings. The value
    // array holds one entry, as the mask has one bit.
    xcb_configure_window(c, openbox() ? frame : a, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_flush(c);
    const xcb_window_t others[] = {client.topLevelOf(windows.ids()[1]), client.topLevelOf(windows.ids()[2])};
    bool onTop = false;
    // A manager acts on the request in its own time, so the state is polled: 250 rounds with
    // pauses of 20 ms, about five seconds.
    for (int i = 0; i < 250 && !onTop; ++i) {
        // QueryTree lists children from bottom to top, so a larger index means higher in the
        // stack.
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        const int count = tree ? xcb_query_tree_children_length(tree) : 0;
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
        // Gives count for a window that is not found. Without the at(frame) < count test a missing
        // frame would pass as the highest of all.
        auto at = [&](xcb_window_t w) { return std::find(children, children + count, w) - children; };
        onTop = count > 0 && at(frame) < count && at(frame) > at(others[0]) && at(frame) > at(others[1]);
        // children points into the reply, so the free comes after the last lookup.
        std::free(tree);
        if (!onTop) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(onTop) << "A was not raised";
    if (openbox()) {
        // Some managers write their stacking list in the opposite order:
        // do that to openbox's list, which it rewrites only on its next change.
        std::vector<std::uint32_t> stacking = rootWindowList(server_, "_NET_CLIENT_LIST_STACKING");
        ASSERT_EQ(stacking.size(), 3u);
        std::reverse(stacking.begin(), stacking.end());
        const xcb_atom_t atom = client.atom("_NET_CLIENT_LIST_STACKING");
        ASSERT_NE(atom, XCB_NONE);
        // Format 32 makes the length a count of elements, not of bytes: 3 here.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(stacking.size()), stacking.data());
        // windowList() is to see the reversed list, so the change has to reach the server first.
        client.sync();
    }
    client.disconnect();
    // A alone was moved, so C stays above B. Under openbox the property now runs the other way,
    // and the result must be the same as without a manager.
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "C", "B"}));
}

// Windows destroyed after the list of windows is read and before their
// properties are: those are left out, every other window stays listed.
TEST_P(WindowList, WindowsVanishingMidReadLeaveTheOthersListed) {
    std::vector<std::string> descriptions;
    for (int i = 0; i < 6; ++i)
        descriptions.push_back("net_wm_name=" + hex("w" + std::to_string(i)) + " class=" + classBytes("w", "W"));
    TestWindows windows(server_, descriptions);
    ASSERT_TRUE(windows.ready());
    const std::vector<std::uint32_t> doomed = {windows.ids()[1], windows.ids()[3], windows.ids()[5]};

    // A connection of its own lets the hook destroy windows while the call under test is in the
    // middle of its read.
    xcb_connection_t* killer = xcb_connect(server_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(killer));
    int calls = 0;
    std::size_t seen = 0;
    // The hook captures locals by reference, so it has to be removed before they go out of scope.
    // It is handed the ids that were read, and destroys three of them before their properties are
    // asked for.
    x11SetBeforePropertyReadsHook([&](const std::vector<std::uint32_t>& listed) {
        ++calls;
        seen = 0;
        for (std::uint32_t id : doomed) {
            seen += std::count(listed.begin(), listed.end(), id);
            xcb_destroy_window(killer, id);
        }
        // Done on the server once the round trip is back.
        std::free(xcb_get_input_focus_reply(killer, xcb_get_input_focus(killer), nullptr));
    });
    const auto list = windowList();
    // The hook is removed and the killer disconnected before the first assertion after the call,
    // because an ASSERT that returned early would leave a hook with dangling references.
    x11SetBeforePropertyReadsHook({});
    xcb_disconnect(killer);

    // One call means one pass: a second read would start from a list without the doomed windows
    // and prove nothing.
    ASSERT_EQ(calls, 1);
    ASSERT_EQ(seen, doomed.size()) << "the doomed windows were in the list that was read";
    ASSERT_TRUE(list) << "a vanished window must not cost the whole list";
    for (std::size_t i = 0; i < windows.ids().size(); ++i) {
        SCOPED_TRACE(i);
        const Listed* w = find(*list, windows.ids()[i]);
        if (i % 2 == 1) {
            EXPECT_EQ(w, nullptr);
        } else {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->title, "w" + std::to_string(i));
            EXPECT_EQ(w->owner, "W");
        }
    }
}

// The server dies and a new one takes its display between two calls: the
// kept connection is found dead only when used, and the same call
// reconnects and reads the new server.
TEST_P(WindowList, AServerRestartedBetweenTwoCallsIsSeenByTheSecond) {
    {
        TestWindows windows(server_, {"net_wm_name=" + hex("old server")});
        ASSERT_TRUE(windows.ready());
        const auto list = windowList();
        ASSERT_TRUE(list);
        ASSERT_NE(find(*list, windows.ids()[0]), nullptr);
        // No windowList() call follows the kill until the new server is up, so the connection kept
        // from the call above is not yet known to be dead by then.
        manager_.reset();
        server_.kill();
    }
    ASSERT_TRUE(server_.restart());
    startManager();
    if (HasFatalFailure()) return;
    TestWindows windows(server_, {"net_wm_name=" + hex("new server")});
    ASSERT_TRUE(windows.ready());
    const auto list = windowList();
    ASSERT_TRUE(list) << "the dead connection was not replaced within the call";
    const Listed* w = find(*list, windows.ids()[0]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "new server");
}

// weston's X window manager names itself but keeps no client list: its
// clients are found as twm's are, by WM_STATE below the frames.
TEST_F(WithOwnManager, AManagerWithoutAClientListIsReadByItsFrames) {
    Client manager(server_);
    ASSERT_TRUE(manager.ready());
    const xcb_window_t check = manager.window(manager.root(), false);
    nameManager(manager, check);
    std::vector<xcb_window_t> clients;
    for (const char* name : {"back", "front"}) {
        // The client is made a child of the frame, not of the root, so a reader has to look one
        // level down to find it.
        const xcb_window_t frame = manager.window(manager.root(), true);
        const xcb_window_t client = manager.window(frame, true);
        title(manager, client, name);
        // NormalState and no icon window, the two fields of WM_STATE in ICCCM.
        const std::uint32_t normal[] = {1, 0};
        // The property's type is the WM_STATE atom as well, with two elements of 32 bits.
        xcb_change_property(manager.get(), XCB_PROP_MODE_REPLACE, client, manager.atom("WM_STATE"),
                            manager.atom("WM_STATE"), 32, 2, normal);
        clients.push_back(client);
    }
    manager.sync();
    const auto list = windowList();
    ASSERT_TRUE(list);
    EXPECT_EQ(listedTitles(*list), (std::vector<std::string>{"front", "back"}));
    for (xcb_window_t client : clients) EXPECT_NE(find(*list, client), nullptr) << "the client, not its frame";
    EXPECT_EQ(*list, freshList());
}

}  // namespace
