// CGWindowListCopyWindowInfo over xcb, called in-process against a private
// Xvfb, with and without openbox.
#include "x11_window_list.h"
#include "x11_window_list_hooks.h"

#include <CoreGraphics/CGWindow.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cfLive.h"
#include "support/cg_window_list.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "window_array.h"
#include "window_list_hooks.h"
#include "x11/fake_x_server.h"
#include "x11/x_session.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

using Listed = ListedWindow;

// One call of the window list, as the survey makes it, turned into plain
// values. Every object it hands over must be gone after the release.
std::optional<std::vector<Listed>> windowList(bool fresh = false) {
    windowListForgetAnswer();
    const long before = cfLiveObjectCount();
    CFArrayRef list = nullptr;
    if (fresh) {
        const std::optional<WindowEntries> read = x11WindowsFresh();
        if (read) list = copyWindowArray(**read, kCGWindowListExcludeDesktopElements);
    } else {
        list = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    }
    if (!list) {
        EXPECT_EQ(cfLiveObjectCount(), before);
        return std::nullopt;
    }
    std::vector<Listed> out = listedWindows(list);
    CFRelease(list);
    windowListForgetAnswer();
    EXPECT_EQ(cfLiveObjectCount(), before) << "objects leaked";
    return out;
}

const Listed* find(const std::vector<Listed>& list, std::uint32_t number) {
    for (const Listed& w : list)
        if (w.number == number) return &w;
    return nullptr;
}

// The sessions every window-list test runs in: the last one on a server
// without RECORD, where the list reads every window's attributes per call.
enum class Session { bare, openbox, twm, openboxWithoutRecord };

class WindowList : public ::testing::TestWithParam<Session> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << "Xvfb did not start";
        startManager();
        ::setenv("DISPLAY", server_.display().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }
    void startManager() {
        if (GetParam() == Session::bare) return;
        manager_ = std::make_unique<WindowManager>(server_, openbox() ? ManagerKind::openbox : ManagerKind::twm);
        ASSERT_TRUE(manager_->started()) << "the window manager did not start";
    }
    // An EWMH manager decides which windows belong; without one (twm
    // included) the top-level windows do.
    bool managed() const { return openbox(); }
    bool openbox() const { return GetParam() == Session::openbox || GetParam() == Session::openboxWithoutRecord; }

    XServer server_{{},
                    GetParam() == Session::openboxWithoutRecord ? std::vector<std::string>{"-extension", "RECORD"}
                                                                : std::vector<std::string>{}};
    std::unique_ptr<WindowManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(, WindowList,
                         ::testing::Values(Session::bare, Session::openbox, Session::twm,
                                           Session::openboxWithoutRecord),
                         [](const auto& info) {
                             return info.param == Session::bare                   ? "WithoutWindowManager"
                                    : info.param == Session::openbox              ? "WithOpenbox"
                                    : info.param == Session::openboxWithoutRecord ? "WithOpenboxWithoutRecord"
                                                                                  : "WithTwm";
                         });

TEST_P(WindowList, EachKindOfWindowIsDescribed) {
    enum Layer { zero, nonZero, absent };
    struct Case {
        const char* name;
        std::string description;
        Layer managedLayer, unmanagedLayer;  // with and without a window manager
        std::optional<std::string> title, owner;
        bool ownPid = false;  // the helper's pid and executable name
    };
    const std::string bigTitle(1 << 20, 'x');
    const std::string emoji = "Standup \xf0\x9f\x93\x9e \"quoted\" back\\slash\nsecond line\r\tend";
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
    EXPECT_EQ(titles, (std::vector<std::string>{"front", "middle", "back"}));
}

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
    for (int i = 0; i < 100; ++i) {
        const auto list = windowList();
        ASSERT_TRUE(list) << "call " << i;
        const Listed* w = find(*list, stable.ids()[0]);
        ASSERT_NE(w, nullptr) << "call " << i;
        EXPECT_EQ(w->title, "stays");
        for (const Listed& each : *list)
            if (each.title && *each.title != "stays") {
                EXPECT_EQ(each.title->rfind("churn ", 0), 0u) << *each.title;
            }
    }
}

TEST_P(WindowList, ARestartedServerIsSeenByTheNextCall) {
    {
        TestWindows windows(server_, {"net_wm_name=" + hex("before")});
        ASSERT_TRUE(windows.ready());
        const auto list = windowList();
        ASSERT_TRUE(list);
        ASSERT_NE(find(*list, windows.ids()[0]), nullptr);
    }
    manager_.reset();
    server_.kill();
    EXPECT_FALSE(windowList()) << "no server, no list";
    ASSERT_TRUE(server_.restart());
    startManager();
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
    TestWindows windows(server_, {"net_wm_name=" + hex("A"), "net_wm_name=" + hex("B"), "net_wm_name=" + hex("C")});
    ASSERT_TRUE(windows.ready());
    auto titles = [] {
        std::vector<std::string> out;
        for (const Listed& w : windowList().value_or(std::vector<Listed>{}))
            if (w.title) out.push_back(*w.title);
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"C", "B", "A"}));

    xcb_connection_t* c = xcb_connect(server_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto topLevelOf = [&](xcb_window_t w) {
        for (int depth = 0; depth < 5; ++depth) {
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            const xcb_window_t parent = tree ? tree->parent : root;
            std::free(tree);
            if (parent == root) break;
            w = parent;
        }
        return w;
    };
    const xcb_window_t a = windows.ids()[0];
    const xcb_window_t frame = topLevelOf(a);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, openbox() ? frame : a, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_flush(c);
    const xcb_window_t others[] = {topLevelOf(windows.ids()[1]), topLevelOf(windows.ids()[2])};
    bool onTop = false;
    for (int i = 0; i < 250 && !onTop; ++i) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        const int count = tree ? xcb_query_tree_children_length(tree) : 0;
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
        auto at = [&](xcb_window_t w) { return std::find(children, children + count, w) - children; };
        onTop = count > 0 && at(frame) < count && at(frame) > at(others[0]) && at(frame) > at(others[1]);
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
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, std::strlen("_NET_CLIENT_LIST_STACKING"), "_NET_CLIENT_LIST_STACKING"), nullptr);
        ASSERT_NE(atom, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(stacking.size()), stacking.data());
        std::free(atom);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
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

    xcb_connection_t* killer = xcb_connect(server_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(killer));
    int calls = 0;
    std::size_t seen = 0;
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
    x11SetBeforePropertyReadsHook({});
    xcb_disconnect(killer);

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

// A connection of the test's own, for changes made behind the layer's back.
class Client {
public:
    explicit Client(const XServer& server) {
        c_ = xcb_connect(server.display().c_str(), nullptr);
        if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Client() { disconnect(); }
    bool ready() const { return root_ != XCB_NONE; }
    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    // Done on the server when this returns.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    // Ends the connection; the server destroys its windows.
    void disconnect() {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
    }
    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }
    xcb_window_t window(xcb_window_t parent, bool map) {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 60, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        if (map) xcb_map_window(c_, w);
        return w;
    }
    void setWindows(xcb_window_t on, const std::string& property, const std::vector<xcb_window_t>& windows) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, on, atom(property), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

// The titles of a list, in order.
std::vector<std::string> titlesOf(const std::vector<Listed>& list) {
    std::vector<std::string> out;
    for (const Listed& w : list)
        if (w.title) out.push_back(*w.title);
    return out;
}

// Until a fresh read gives these titles (a manager reacts on its own
// time), then the live copy must give them too.
void expectTitles(const std::vector<std::string>& expected, const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> fresh;
    for (int i = 0; i < 200 && fresh != expected; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        fresh = titlesOf(windowList(true).value_or(std::vector<Listed>{}));
    }
    ASSERT_EQ(fresh, expected) << "the server never got there";
    const auto live = windowList();
    ASSERT_TRUE(live);
    EXPECT_EQ(titlesOf(*live), expected);
    EXPECT_EQ(*live, windowList(true).value_or(std::vector<Listed>{}));
}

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
    auto topLevelOf = [&](xcb_window_t w) {
        for (int depth = 0; depth < 5; ++depth) {
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(client.get(), xcb_query_tree(client.get(), w), nullptr);
            const xcb_window_t parent = tree ? tree->parent : client.root();
            std::free(tree);
            if (parent == client.root()) break;
            w = parent;
        }
        return w;
    };
    const xcb_window_t a = openbox() ? topLevelOf(windows.ids()[0]) : windows.ids()[0];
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
    EXPECT_EQ(titlesOf(*during), (std::vector<std::string>{"C", "B", "A"})) << "read before the raise";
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
    for (int i = 0; i < 200 && counterOf(windowList(true).value_or(std::vector<Listed>{})) < 0; ++i)
        std::this_thread::sleep_for(10ms);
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

// A client of the test's own that changes windows at random: titles in
// every encoding set, changed and deleted, windows created, mapped,
// unmapped, iconified, raised, destroyed and reparented.
class RandomClient {
public:
    RandomClient(const XServer& server, std::uint32_t seed) : random_(seed) {
        c_ = xcb_connect(server.display().c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        for (const char* name : {"_NET_WM_NAME", "UTF8_STRING", "COMPOUND_TEXT", "WM_STATE", "WM_CHANGE_STATE",
                                 "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"})
            atoms_[name] = atom(name);
    }
    ~RandomClient() { xcb_disconnect(c_); }
    bool ready() const { return screen_ != nullptr; }

    // One random change, finished on the server when this returns; what it was.
    std::string step() {
        const unsigned op = windows_.empty() ? 0 : random_() % 11;
        const xcb_window_t w = windows_.empty() ? XCB_NONE : windows_[random_() % windows_.size()];
        std::string what;
        switch (op) {
            case 0: what = create(); break;
            case 1:
            case 2: what = setTitle(w); break;
            case 3:
                xcb_delete_property(c_, w, random_() % 2 ? atoms_["_NET_WM_NAME"] : xcb_atom_t{XCB_ATOM_WM_NAME});
                what = "delete a title";
                break;
            case 4: xcb_map_window(c_, w), what = "map"; break;
            case 5: xcb_unmap_window(c_, w), what = "unmap"; break;
            case 6: what = iconify(w); break;
            case 7: {
                const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
                xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, above);
                what = "raise";
                break;
            }
            case 8:
                xcb_destroy_window(c_, w);
                std::erase(windows_, w);
                what = "destroy";
                break;
            case 9: {
                // Into another window of ours, or back to the root.
                const xcb_window_t parent = random_() % 2 ? screen_->root : windows_[random_() % windows_.size()];
                if (parent != w) xcb_reparent_window(c_, w, parent, 5, 5);
                what = "reparent";
                break;
            }
            case 10: what = setOther(w); break;
        }
        if (windows_.size() > 24) {
            xcb_destroy_window(c_, windows_.front());
            windows_.erase(windows_.begin());
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return what;
    }

private:
    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }
    void set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const std::string& bytes) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, format,
                            static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
    }
    std::string create() {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(random_() % 300),
                          static_cast<std::int16_t>(random_() % 300), 60, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, 0, nullptr);
        set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("r\0Random\0", 9));
        windows_.push_back(w);
        setTitle(w);
        if (random_() % 4) xcb_map_window(c_, w);
        return "create";
    }
    std::string setTitle(xcb_window_t w) {
        const std::string n = std::to_string(++titles_);
        switch (random_() % 3) {
            case 0:
                set(w, atoms_["_NET_WM_NAME"], atoms_["UTF8_STRING"], 8, "t\xc3\xa9st \xf0\x9f\x93\x9e " + n);
                return "UTF-8 title";
            case 1: set(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "caf\xe9 " + n); return "Latin-1 title";
            default:
                set(w, XCB_ATOM_WM_NAME, atoms_["COMPOUND_TEXT"], 8, "na\xefve \x1b%G\xe2\x9c\x93\x1b%@ " + n);
                return "compound title";
        }
    }
    std::string iconify(xcb_window_t w) {
        // As a client asks its manager; without one, the state is the client's word.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = w;
        message.type = atoms_["WM_CHANGE_STATE"];
        message.data.data32[0] = 3;  // IconicState
        xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        if (random_() % 2) {
            const std::uint32_t state[] = {3, 0};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["WM_STATE"], atoms_["WM_STATE"], 32, 2, state);
        }
        return "iconify";
    }
    std::string setOther(xcb_window_t w) {
        switch (random_() % 3) {
            case 0: {
                const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["_NET_WM_PID"], XCB_ATOM_CARDINAL, 32, 1,
                                    &pid);
                xcb_delete_property(c_, w, XCB_ATOM_WM_CLASS);
                return "pid, no class";
            }
            case 1: {
                const std::uint32_t dock = atoms_["_NET_WM_WINDOW_TYPE_DOCK"];
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["_NET_WM_WINDOW_TYPE"], XCB_ATOM_ATOM, 32, 1,
                                    &dock);
                return "dock type";
            }
            default: set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("o\0Other\0", 8)); return "class";
        }
    }

    std::mt19937 random_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::map<std::string, xcb_atom_t> atoms_;
    std::vector<xcb_window_t> windows_;
    unsigned titles_ = 0;
};

// Whether anything reached the root (a top-level window made, mapped,
// moved in the stacking or reparented, a manager's list rewritten) since
// the last look, seen on a connection of its own.
class RootActivity {
public:
    explicit RootActivity(const XServer& server) {
        c_ = xcb_connect(server.display().c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
        quiet();
    }
    ~RootActivity() { xcb_disconnect(c_); }
    // True when no event came since the last call; a round trip first, so
    // that every change the server made before this call is counted.
    bool quiet() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        bool none = true;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            none = false;
            std::free(event);
        }
        return none;
    }

private:
    xcb_connection_t* c_ = nullptr;
};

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

// Managers of the test's own on a bare server, for what openbox and twm
// do not do.
class WithOwnManager : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << "Xvfb did not start";
        ::setenv("DISPLAY", server_.display().c_str(), 1);
        x11Disconnect();
    }
    void TearDown() override {
        x11Disconnect();
        ::unsetenv("DISPLAY");
    }
    // Names `check` as the manager's, on the root and on itself.
    static void nameManager(Client& manager, xcb_window_t check) {
        manager.setWindows(manager.root(), "_NET_SUPPORTING_WM_CHECK", {check});
        manager.setWindows(check, "_NET_SUPPORTING_WM_CHECK", {check});
    }
    static void title(Client& client, xcb_window_t w, const std::string& text) {
        xcb_change_property(client.get(), XCB_PROP_MODE_REPLACE, w, client.atom("_NET_WM_NAME"),
                            client.atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(text.size()), text.data());
    }
    XServer server_;
};

// weston's X window manager names itself but keeps no client list: its
// clients are found as twm's are, by WM_STATE below the frames.
TEST_F(WithOwnManager, AManagerWithoutAClientListIsReadByItsFrames) {
    Client manager(server_);
    ASSERT_TRUE(manager.ready());
    const xcb_window_t check = manager.window(manager.root(), false);
    nameManager(manager, check);
    std::vector<xcb_window_t> clients;
    for (const char* name : {"back", "front"}) {
        const xcb_window_t frame = manager.window(manager.root(), true);
        const xcb_window_t client = manager.window(frame, true);
        title(manager, client, name);
        const std::uint32_t normal[] = {1, 0};
        xcb_change_property(manager.get(), XCB_PROP_MODE_REPLACE, client, manager.atom("WM_STATE"),
                            manager.atom("WM_STATE"), 32, 2, normal);
        clients.push_back(client);
    }
    manager.sync();
    const auto list = windowList();
    ASSERT_TRUE(list);
    EXPECT_EQ(titlesOf(*list), (std::vector<std::string>{"front", "back"}));
    for (xcb_window_t client : clients) EXPECT_NE(find(*list, client), nullptr) << "the client, not its frame";
    EXPECT_EQ(*list, windowList(true).value_or(std::vector<Listed>{}));
}

// A manager that puts no frames around its clients need leave no trace at
// the root when it comes or dies: here its check window sits deep inside
// another client's windows, below where frames are looked into. The copy
// sees its end on the check window, and a successor by the root's
// properties.
TEST_F(WithOwnManager, AFramelessManagerThatDiesOrIsReplacedIsNoticed) {
    Client apps(server_);
    ASSERT_TRUE(apps.ready());
    xcb_window_t holder = apps.root();
    for (int depth = 0; depth < 4; ++depth) holder = apps.window(holder, false);
    const xcb_window_t one = apps.window(apps.root(), true), two = apps.window(apps.root(), true);
    title(apps, one, "one");
    title(apps, two, "two");
    apps.sync();
    expectTitles({"two", "one"}, "no manager");

    auto startManager = [&](Client& manager, xcb_window_t managed) {
        const xcb_window_t check = manager.window(holder, false);
        nameManager(manager, check);
        manager.setWindows(manager.root(), "_NET_CLIENT_LIST", {managed});
        manager.setWindows(manager.root(), "_NET_CLIENT_LIST_STACKING", {managed});
        manager.sync();
    };
    auto first = std::make_unique<Client>(server_);
    ASSERT_TRUE(first->ready());
    startManager(*first, one);
    expectTitles({"one"}, "the first manager lists one");

    first.reset();  // its check window goes with its connection; the root keeps its stale lists
    expectTitles({"two", "one"}, "the first manager died");

    Client second(server_);
    ASSERT_TRUE(second.ready());
    startManager(second, two);
    expectTitles({"two"}, "a second manager lists two");
}

// A successor that names itself on the root and leaves the dead manager's
// client lists as they were: nothing but the root's check window tells
// the change, and the next answer must follow it. Before it comes, the
// dead manager's name on the root must not cost every call a full read.
TEST_F(WithOwnManager, ASuccessorThatKeepsTheDeadManagersListsIsFollowed) {
    Client apps(server_);
    ASSERT_TRUE(apps.ready());
    xcb_window_t holder = apps.root();
    for (int depth = 0; depth < 4; ++depth) holder = apps.window(holder, false);
    const xcb_window_t one = apps.window(apps.root(), true), two = apps.window(apps.root(), true);
    title(apps, one, "one");
    title(apps, two, "two");
    apps.sync();
    auto first = std::make_unique<Client>(server_);
    ASSERT_TRUE(first->ready());
    nameManager(*first, first->window(holder, false));
    first->setWindows(first->root(), "_NET_CLIENT_LIST", {one});
    first->setWindows(first->root(), "_NET_CLIENT_LIST_STACKING", {one});
    first->sync();
    expectTitles({"one"}, "the first manager lists one");

    first.reset();  // its check window goes; the root still names it, and keeps its lists
    expectTitles({"two", "one"}, "the first manager died");
    ASSERT_TRUE(windowList());
    EXPECT_EQ(x11RoundTripsInLastCall(), 1u) << "nothing changed since the last call";

    Client second(server_);
    ASSERT_TRUE(second.ready());
    nameManager(second, second.window(holder, false));
    second.sync();
    const auto live = windowList();
    ASSERT_TRUE(live);
    EXPECT_EQ(titlesOf(*live), std::vector<std::string>{"one"}) << "the successor's lists were not followed";
    EXPECT_EQ(*live, windowList(true).value_or(std::vector<Listed>{}));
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

// A display whose socket accepts connections but never answers: the
// handshake must be given up, not waited on for ever.
using SilentDisplay = DisplaySocket;

TEST(WindowListWithoutServer, EveryKindOfMissingServerGivesNoList) {
    SilentDisplay silent(700, 760, 16);
    ASSERT_GE(silent.fd(), 0);
    const std::optional<std::string> displays[] = {
        std::nullopt,
        ""s,
        ":"s,
        "garbage"s,
        ":abc"s,
        ":99999"s,
        ":9999999999999"s,
        "name.that.is.not.looked.up:0"s,
        "/nonexistent/socket:0"s,
        "127.0.0.1:0"s,
        "[::1]:0"s,
        ":0.99"s,
        silent.display(),
    };
    for (const auto& display : displays) {
        SCOPED_TRACE(display.value_or("(unset)"));
        if (display)
            ::setenv("DISPLAY", display->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(windowList());
        const Milliseconds took = std::chrono::steady_clock::now() - start;
        std::printf("DISPLAY=%s: no list after %.1f ms\n", display.value_or("(unset)").c_str(), took.count());
        EXPECT_LE(took, kXCallBudget + kLoadMargin);
    }
    ::unsetenv("DISPLAY");
}

// An X server of our own that lies: its replies claim more data than they
// carry. The first connection is closed as soon as the root's properties
// are answered, so the next request is written to a dead socket (SIGPIPE);
// later ones are served: no window manager, one top-level window whose
// title claims a million bytes and carries eight.
class LyingServer {
public:
    LyingServer()
        : server_(760, 820, [](int fd, int index, const std::atomic<bool>&) { return converse(fd, index == 0); }) {}
    bool ready() const { return server_.ready(); }
    std::string display() const { return server_.display(); }
    static constexpr std::uint32_t kWindow = 0x00600001;

private:
    // True when the socket is to be held open.
    static bool converse(int fd, bool dieAfterRoot) {
        using namespace fakex;
        if (!readSetupRequest(fd)) return false;
        const std::string setup = setupReply(SetupShape{});
        if (::write(fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) return false;

        std::map<std::string, std::uint32_t> atoms;
        for (std::uint16_t sequence = 1;; ++sequence) {
            const std::optional<Request> request = readRequest(fd);
            if (!request) return false;
            std::string answer;
            switch (request->opcode) {
                case 16:  // InternAtom
                    answer = internAtom(*request, sequence, atoms);
                    break;
                case 20: {  // GetProperty: window, property, ...
                    const std::uint32_t window = request->u32(0), property = request->u32(4);
                    if (property == atoms["_NET_SUPPORTING_WM_CHECK"] && window == 0x100 && dieAfterRoot) {
                        answer = replyHeader(32, sequence, 1);  // claims 100000 windows, carries one
                        put32(answer, 33), put32(answer, 0), put32(answer, 100000);
                        answer.append(12, '\0');
                        put32(answer, 0x00400001);
                    } else if (property == atoms["_NET_WM_NAME"] && window == kWindow) {
                        answer = replyHeader(8, sequence, 2);  // claims a million bytes, carries eight
                        put32(answer, atoms["UTF8_STRING"]), put32(answer, 0), put32(answer, 1000000);
                        answer.append(12, '\0');
                        answer += "LyingTit";
                    } else {
                        answer = noProperty(sequence);
                    }
                    break;
                }
                case 15:  // QueryTree: claims 60000 children, carries one
                    answer = treeReply(sequence, 0x100, {kWindow}, 60000);
                    break;
                case 3:  // GetWindowAttributes
                    answer = mappedWindow(sequence);
                    break;
                case 98: answer = noExtension(sequence); break;  // QueryExtension
                default: continue;                               // requests without replies
            }
            // Refusing to read before the last answer makes the client's
            // next write fail, whenever it comes.
            const bool last = request->opcode == 15 && dieAfterRoot;
            if (last) ::shutdown(fd, SHUT_RD);
            if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return false;
            if (last) return true;  // held open: an end of stream would be read before the write
        }
    }

    FakeXServer server_;
};

TEST(WindowListWithoutServer, AServerThatLiesOrDiesIsSurvived) {
    LyingServer server;
    ASSERT_TRUE(server.ready());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    // The connection dies under the request: no list, and no SIGPIPE.
    EXPECT_FALSE(windowList());
    // A new connection: the replies are read only as far as they reach.
    const auto list = windowList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].number, LyingServer::kWindow);
    EXPECT_EQ((*list)[0].title, "LyingTit");
    EXPECT_EQ((*list)[0].layer, 0);
    ::unsetenv("DISPLAY");
}

// A bare server of our own with one window, whose title a client changes
// just before the reply to the second call's barrier: the change's event
// comes before that reply, so the second answer must have the new title.
TEST(WindowListWithoutServer, AChangeWhoseEventPrecedesTheBarrierIsInTheAnswer) {
    constexpr std::uint32_t kRoot = 0x100, kWindow = 0x00600001;
    std::atomic<int> barriers{0};
    FakeXServer server(940, 1000, [&](int fd, int, const std::atomic<bool>& stop) {
        using namespace fakex;
        if (!readSetupRequest(fd) || !writeAll(fd, setupReply(SetupShape{}), stop)) return false;
        std::map<std::string, std::uint32_t> atoms;
        std::string title = "before";
        for (std::uint16_t sequence = 1;; ++sequence) {
            const std::optional<Request> request = readRequest(fd, 5000);
            if (!request) return false;
            std::string answer;
            switch (request->opcode) {
                case 16:  // InternAtom
                    answer = internAtom(*request, sequence, atoms);
                    break;
                case 20:  // GetProperty
                    answer = request->u32(0) == kWindow && request->u32(4) == atoms["_NET_WM_NAME"]
                                 ? propertyReply(sequence, atoms["UTF8_STRING"], title)
                                 : noProperty(sequence);
                    break;
                case 15:  // QueryTree
                    answer = request->u32(0) == kRoot ? treeReply(sequence, kRoot, {kWindow})
                                                      : treeReply(sequence, kRoot, {});
                    break;
                case 3: answer = mappedWindow(sequence); break;  // GetWindowAttributes
                case 98: answer = noExtension(sequence); break;  // QueryExtension
                case 43:                                         // GetInputFocus: the barrier
                    if (++barriers == 1) {
                        title = "after";
                        answer =
                            propertyNotify(static_cast<std::uint16_t>(sequence - 1), kWindow, atoms["_NET_WM_NAME"]);
                    }
                    answer += focusReply(sequence);
                    break;
                default: continue;  // requests without replies
            }
            if (!writeAll(fd, answer, stop)) return false;
        }
    });
    ASSERT_TRUE(server.ready());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    x11Disconnect();
    auto titles = [] { return titlesOf(windowList().value_or(std::vector<Listed>{})); };
    EXPECT_EQ(titles(), std::vector<std::string>{"before"}) << "a full read";
    EXPECT_EQ(titles(), std::vector<std::string>{"after"}) << "the copy, proved current by the barrier";
    EXPECT_EQ(barriers, 1);
    EXPECT_EQ(titles(), std::vector<std::string>{"after"});
    x11Disconnect();
    ::unsetenv("DISPLAY");
}

// A bare server of our own with one window and the RECORD extension, for
// the timing a real server cannot be made to show on demand. The
// recording goes out on the client's second connection, in the order the
// script queues it when a marker (the client's NoOperation) arrives.
class RecordingServer {
public:
    static constexpr std::uint32_t kRoot = 0x100, kWindow = 0x00600001;
    // Resource id bases: the one every connection is given (ours), another client's.
    static constexpr std::uint32_t kOurBase = 0x00200000, kOtherBase = 0x00400000;
    static constexpr std::uint8_t kRecordOpcode = 146;
    // Called on the serving thread when marker `marker` (from 0) arrives.
    using Script = std::function<void(RecordingServer&, int marker)>;
    explicit RecordingServer(Script script)
        : script_(std::move(script)),
          server_(
              1060, 1120, [this](int fd, int, const std::atomic<bool>& stop) { return converse(fd, stop); }, true) {}
    bool ready() const { return server_.ready(); }
    std::string display() const { return server_.display(); }

    // Requests of the client with this id base, sent on the recording
    // after those queued before, and `after` later.
    void record(std::uint32_t base, std::string requests, std::chrono::milliseconds after = 0ms) {
        push(Piece{base, std::move(requests), after, Piece::recorded});
    }
    void recordMarker() { record(kOurBase, std::string{'\x7f', '\x00', '\x01', '\x00'}); }
    // The server closes the recording connection, and only it.
    void dropRecording() { push(Piece{0, {}, 0ms, Piece::drop}); }
    // The recording ends (as when another client disables it); its connection stays open.
    void endRecording() { push(Piece{0, {}, 0ms, Piece::end}); }
    void setOverrideRedirect(bool on) {
        const std::lock_guard lock(mutex_);
        overrideRedirect_ = on;
    }
    int recordings() const { return recordings_; }
    // ChangeWindowAttributes setting override-redirect, as recorded.
    static std::string overrideRedirectSet(std::uint32_t window) {
        std::string out{'\x02', '\x00', '\x04', '\x00'};
        fakex::put32(out, window), fakex::put32(out, XCB_CW_OVERRIDE_REDIRECT), fakex::put32(out, 1);
        return out;
    }

private:
    struct Piece {
        std::uint32_t base;
        std::string requests;
        std::chrono::milliseconds after;
        enum Kind { recorded, end, drop } kind;
    };
    void push(Piece piece) {
        {
            const std::lock_guard lock(mutex_);
            pieces_.push_back(std::move(piece));
        }
        queued_.notify_all();
    }
    bool converse(int fd, const std::atomic<bool>& stop) {
        using namespace fakex;
        if (!readSetupRequest(fd) || !writeAll(fd, setupReply(SetupShape{}), stop)) return false;
        std::map<std::string, std::uint32_t> atoms;
        for (std::uint16_t sequence = 1;; ++sequence) {
            const std::optional<Request> request = readRequest(fd, 5000);
            if (!request) return false;
            std::string answer;
            switch (request->opcode) {
                case 16:  // InternAtom
                    answer = internAtom(*request, sequence, atoms);
                    break;
                case 20:  // GetProperty
                    answer = request->u32(0) == kWindow && request->u32(4) == atoms["_NET_WM_NAME"]
                                 ? propertyReply(sequence, atoms["UTF8_STRING"], "recorded")
                                 : noProperty(sequence);
                    break;
                case 15:  // QueryTree
                    answer = treeReply(
                        sequence, kRoot,
                        request->u32(0) == kRoot ? std::vector<std::uint32_t>{kWindow} : std::vector<std::uint32_t>{});
                    break;
                case 3: {  // GetWindowAttributes
                    answer = mappedWindow(sequence);
                    const std::lock_guard lock(mutex_);
                    answer[27] = overrideRedirect_ ? '\x01' : '\x00';
                    break;
                }
                case 98: {  // QueryExtension
                    std::uint16_t length = 0;
                    std::memcpy(&length, request->body.data(), 2);
                    answer = request->body.substr(4, length) == "RECORD" ? extensionReply(sequence, kRecordOpcode)
                                                                         : noExtension(sequence);
                    break;
                }
                case 43: answer = focusReply(sequence); break;  // GetInputFocus
                case 127: {                                     // NoOperation: a marker
                    int marker = 0;
                    {
                        const std::lock_guard lock(mutex_);
                        marker = markers_++;
                    }
                    script_(*this, marker);
                    continue;
                }
                case kRecordOpcode:
                    if (request->detail == 0) {  // QueryVersion
                        answer = recordVersionReply(sequence);
                        break;
                    }
                    if (request->detail == 5) return recordTo(fd, sequence, stop);  // EnableContext
                    continue;                                                       // CreateContext
                default: continue;                                                  // requests without replies
            }
            if (!writeAll(fd, answer, stop)) return false;
        }
    }
    // The recording connection: the start of the recording, then what is queued.
    bool recordTo(int fd, std::uint16_t sequence, const std::atomic<bool>& stop) {
        ++recordings_;
        {
            const std::lock_guard lock(mutex_);
            pieces_.clear();
        }
        if (!fakex::writeAll(fd, fakex::recordedReply(sequence, 4, 0), stop)) return false;
        while (!stop) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                if (!queued_.wait_for(lock, 50ms, [&] { return !pieces_.empty(); })) continue;
                piece = std::move(pieces_.front());
                pieces_.pop_front();
            }
            for (const auto until = std::chrono::steady_clock::now() + piece.after;
                 !stop && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(2ms);
            if (piece.kind == Piece::drop) return false;
            const std::uint8_t category = piece.kind == Piece::end ? 5 : 1;
            if (!fakex::writeAll(fd, fakex::recordedReply(sequence, category, piece.base, piece.requests), stop))
                return false;
            if (piece.kind == Piece::end) return true;  // held open, silent
        }
        return false;
    }

    Script script_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Piece> pieces_;
    bool overrideRedirect_ = false;
    int markers_ = 0;
    std::atomic<int> recordings_{0};
    FakeXServer server_;  // last: its threads use the members above
};

// An override-redirect change the server ran just before the call's
// marker, whose recording reaches us late (but before the marker's, in
// the server's order): the call waits for its marker, so the answer
// holds the change.
TEST(WindowListWithoutServer, AnOverrideRedirectChangeRecordedJustBeforeTheMarkerIsInTheAnswer) {
    RecordingServer server([](RecordingServer& s, int marker) {
        if (marker == 0) {
            s.setOverrideRedirect(true);
            s.record(RecordingServer::kOtherBase, RecordingServer::overrideRedirectSet(RecordingServer::kWindow),
                     100ms);
        }
        s.recordMarker();
    });
    ASSERT_TRUE(server.ready());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    x11Disconnect();
    const auto first = windowList();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].title, "recorded");
    EXPECT_EQ((*first)[0].layer, 0);
    EXPECT_EQ(server.recordings(), 1) << "the recording did not start";
    const auto start = std::chrono::steady_clock::now();
    const auto second = windowList();
    const Milliseconds took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_NE((*second)[0].layer, 0) << "the change recorded before the marker is not in the answer";
    EXPECT_LE(took, kXCallBudget + kLoadMargin);
    x11Disconnect();
    ::unsetenv("DISPLAY");
}

// The server drops the recording connection alone, between two calls or
// while a call awaits its marker, or ends the recording and leaves its
// connection open: every call still answers in time, right and on the
// same connection, and from then on the attributes are read on each call,
// so an override-redirect change (which no event tells, and no recording
// now) is seen by the next call.
TEST(WindowListWithoutServer, ARecordingDroppedAloneLeavesEveryCallRightAndInTime) {
    struct Case {
        const char* name;
        bool whileAwaited, endOnly;
    };
    for (const Case& c :
         {Case{"dropped between two calls", false, false}, Case{"dropped while a marker is awaited", true, false},
          Case{"ended while a marker is awaited, its connection open", true, true}}) {
        SCOPED_TRACE(c.name);
        RecordingServer server([&](RecordingServer& s, int marker) {
            if (c.whileAwaited && marker == 1 && c.endOnly)
                s.endRecording();
            else if (c.whileAwaited && marker == 1)
                s.dropRecording();
            else
                s.recordMarker();
        });
        ASSERT_TRUE(server.ready());
        ::setenv("DISPLAY", server.display().c_str(), 1);
        x11Disconnect();
        const std::uint64_t attempts = x11ConnectAttempts();
        for (int call = 0; call < 6; ++call) {
            if (!c.whileAwaited && call == 2) server.dropRecording();
            if (call == 4) server.setOverrideRedirect(true);
            const auto start = std::chrono::steady_clock::now();
            const auto list = windowList();
            const Milliseconds took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(list) << "call " << call;
            ASSERT_EQ(list->size(), 1u) << "call " << call;
            EXPECT_EQ((*list)[0].title, "recorded") << "call " << call;
            EXPECT_EQ((*list)[0].layer == 0, call < 4) << "call " << call;
            EXPECT_LE(took, kXCallBudget + kLoadMargin) << "call " << call;
        }
        EXPECT_EQ(x11ConnectAttempts() - attempts, 1u) << "the main connection was given up";
        EXPECT_EQ(server.recordings(), 1);
        x11Disconnect();
        ::unsetenv("DISPLAY");
    }
}

// With nobody listening on a local display, one attempt is made; then only
// its socket file is looked at, until a server makes it.
TEST(WindowListWithoutServer, ADisplayWithNobodyListeningIsTriedAgainWhenItsSocketAppears) {
    int number = 1000;
    while (number < 1060 && !displayNumberFree(number)) ++number;
    ASSERT_LT(number, 1060);
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    x11Disconnect();
    const std::uint64_t before = x11ConnectAttempts();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(windowList());
    EXPECT_EQ(x11ConnectAttempts() - before, 1u) << "one connect, then a look at the socket file per call";

    std::atomic<int> connections{0};
    FakeXServer server(number, number + 1, [&](int, int, const std::atomic<bool>&) {
        ++connections;
        return false;  // closed at once: the handshake fails
    });
    ASSERT_TRUE(server.ready());
    EXPECT_FALSE(windowList());
    EXPECT_EQ(x11ConnectAttempts() - before, 2u);
    for (int i = 0; i < 100 && connections == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connections, 1) << "the server that appeared was tried";
    ::unsetenv("DISPLAY");
}

// Setup replies whose counts reach past their own end, and other setups
// that do not add up: each is a failed connection, on which nothing more
// is sent. A sound reply is taken, whichever of its screens is asked for.
TEST(WindowListWithoutServer, ASetupReplyThatDoesNotAddUpIsAFailedConnection) {
    struct Case {
        const char* name;
        SetupShape shape;
        const char* screen;  // the DISPLAY suffix
        bool accepted;
    };
    const auto shape = [](auto change) {
        SetupShape s;
        change(s);
        return s;
    };
    SetupShape sound;
    sound.vendor = "The X.Org Foundation";
    sound.formats = 3;
    sound.screens = {SetupShape::Screen{0x100, 2, 3, {}, {}}, SetupShape::Screen{0x200, 3, 2, {}, {}}};
    const Case cases[] = {
        {"40 bytes claiming one screen",
         shape([](SetupShape& s) { s.vendor.clear(), s.formats = 0, s.screens.clear(), s.claimedScreens = 1; }), "",
         false},
        {"a vendor of 65535 bytes and 255 formats",
         shape([](SetupShape& s) { s.claimedVendorLength = 65535, s.claimedFormats = 255; }), "", false},
        {"more formats than carried", shape([](SetupShape& s) { s.claimedFormats = 3; }), "", false},
        {"a screen with more depths than carried", shape([](SetupShape& s) { s.screens[0].claimedDepths = 200; }), "",
         false},
        {"a depth with more visuals than carried", shape([](SetupShape& s) { s.screens[0].claimedVisuals = 5000; }), "",
         false},
        {"fewer depths than carried: bytes left over", shape([](SetupShape& s) { s.screens[0].claimedDepths = 0; }), "",
         false},
        {"shorter than its fixed part", shape([](SetupShape& s) { s.cutTo = 16; }), "", false},
        {"no screens", shape([](SetupShape& s) { s.screens.clear(); }), "", false},
        {"two screens claimed, one carried, the second asked for", shape([](SetupShape& s) { s.claimedScreens = 2; }),
         ".1", false},
        {"a screen that is not there", SetupShape{}, ".1", false},
        {"a sound reply, first screen", sound, "", true},
        {"a sound reply, second screen", sound, ".1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string setup = setupReply(c.shape);
        std::atomic<int> requests{0};
        std::atomic<bool> finished{false};
        FakeXServer server(820, 880, [&](int fd, int, const std::atomic<bool>& stop) {
            if (fakex::readSetupRequest(fd) && fakex::writeAll(fd, setup, stop))
                while (!stop && fakex::readRequest(fd, 2000)) ++requests;
            finished = true;
            return false;
        });
        ASSERT_TRUE(server.ready());
        ::setenv("DISPLAY", (server.display() + c.screen).c_str(), 1);
        EXPECT_FALSE(windowList()) << "the fake server answers nothing after the setup";
        ::unsetenv("DISPLAY");
        for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(finished) << "the connection was not closed";
        if (c.accepted)
            EXPECT_GT(requests, 0) << "a sound setup reply was refused";
        else
            EXPECT_EQ(requests, 0) << "requests were sent on a connection whose setup does not add up";
    }
}

// A server that answers requests without reading them: the client's sends
// fill the socket and would wait for ever. The call ends by its budget; the
// server gives up and closes only after 3 s.
TEST(WindowListWithoutServer, AServerThatStopsReadingDoesNotHoldTheCall) {
    constexpr std::uint32_t kChildren = 20000;
    std::atomic<std::size_t> unreadReplies{0};
    FakeXServer server(880, 940, [&](int fd, int, const std::atomic<bool>& stop) {
        using namespace fakex;
        if (!readSetupRequest(fd)) return false;
        if (!writeAll(fd, setupReply(SetupShape{}), stop)) return false;
        for (std::uint16_t sequence = 1;; ++sequence) {
            const std::optional<Request> request = readRequest(fd);
            if (!request) return false;
            std::string answer;
            if (request->opcode == 16)
                answer = atomReply(sequence, 300 + sequence);
            else if (request->opcode == 20)
                answer = noProperty(sequence);
            else if (request->opcode == 98)
                answer = noExtension(sequence);
            else if (request->opcode == 15) {
                std::vector<std::uint32_t> children(kChildren);
                for (std::uint32_t i = 0; i < kChildren; ++i) children[i] = 0x00600000 + i;
                answer = treeReply(sequence, 0x100, children);
            } else
                continue;
            if (!writeAll(fd, answer, stop)) return false;
            if (request->opcode != 15) continue;
            // From here on nothing is read; replies keep coming.
            const auto until = std::chrono::steady_clock::now() + 3s;
            std::string replies;
            for (std::uint32_t i = 1; i <= kChildren * 9 && std::chrono::steady_clock::now() < until; ++i) {
                replies += anyReply(static_cast<std::uint16_t>(sequence + i));
                if (i % 256 == 0) {
                    if (!writeAll(fd, replies, stop, until)) break;
                    unreadReplies += 256;
                    replies.clear();
                }
            }
            while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            return false;
        }
    });
    ASSERT_TRUE(server.ready());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(windowList());
    const Milliseconds took = std::chrono::steady_clock::now() - start;
    ::unsetenv("DISPLAY");
    std::printf("no list after %.1f ms; %zu replies were sent unread\n", took.count(), unreadReplies.load());
    EXPECT_GT(unreadReplies, 0u) << "the server never answered unread requests";
    EXPECT_LE(took, kXCallBudget + kLoadMargin);
}

}  // namespace
