/*
 * Reads the window list into plain values, live or fresh, and compares the count of live CF
 * objects around each read, so a leak fails the test that caused it. expectTitles polls fresh
 * reads until the server settles, then holds the live answer to them. Client changes the server
 * over a separate xcb connection, and its requests may still be on their way until sync() returns.
 */
#include "x11/window_list_fixture.h"

#include <CoreGraphics/CGWindow.h>

#include <cstdlib>
#include <thread>

#include "cfLive.h"
#include "window_array.h"
#include "window_list_hooks.h"
#include "x11_window_list_hooks.h"

using namespace window_server;  // the service's insides, which this file reaches

using namespace std::chrono_literals;

std::optional<std::vector<Listed>> windowList(bool fresh) {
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
        // A call that gives no list must not leave objects behind either.
        EXPECT_EQ(cfLiveObjectCount(), before);
        return std::nullopt;
    }
    std::vector<Listed> out = listedWindows(list);
    CFRelease(list);
    windowListForgetAnswer();
    EXPECT_EQ(cfLiveObjectCount(), before) << "objects leaked";
    return out;
}

// The result points into `list`, so the list must outlive it.
const Listed* find(const std::vector<Listed>& list, std::uint32_t number) {
    for (const Listed& w : list)
        if (w.number == number) return &w;
    return nullptr;
}

std::vector<Listed> freshList() { return windowList(true).value_or(std::vector<Listed>{}); }

void expectTitles(const std::vector<std::string>& expected, const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> fresh;
    for (int i = 0; i < 200 && fresh != expected; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        fresh = listedTitles(freshList());
    }
    // Ends only this function; the calling test runs on unless it checks for fatal failures.
    ASSERT_EQ(fresh, expected) << "the server never got there";
    const auto live = windowList();
    ASSERT_TRUE(live);
    EXPECT_EQ(listedTitles(*live), expected);
    // Compares whole entries, so a difference outside the titles fails too.
    EXPECT_EQ(*live, freshList());
}

Client::Client(const XServer& server) {
    c_ = xcb_connect(server.display().c_str(), nullptr);
    // xcb_connect returns an object even on failure, so the error is asked for separately; root_
    // then stays XCB_NONE and ready() is false.
    if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

// The server handles one connection's requests in order, so this reply proves the earlier ones
// were done.
void Client::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

void Client::disconnect() {
    if (c_) xcb_disconnect(c_);
    // Keeps the destructor from disconnecting a second time.
    c_ = nullptr;
}

xcb_atom_t Client::atom(const std::string& name) { return internAtom(c_, name); }

xcb_window_t Client::window(xcb_window_t parent, bool map) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 60, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (map) xcb_map_window(c_, w);
    return w;
}

void Client::setWindows(xcb_window_t on, const std::string& property, const std::vector<xcb_window_t>& windows) {
    // With format 32 the length counts windows, not bytes.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, on, atom(property), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
}

xcb_window_t Client::topLevelOf(xcb_window_t w) {
    for (int depth = 0; depth < 5; ++depth) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        // A failed query counts as having reached the root, so the climb stops at the current
        // window. For a client in a frame, the first pass moves to the frame and the second finds
        // the root and returns the frame.
        const xcb_window_t parent = tree ? tree->parent : root_;
        std::free(tree);
        if (parent == root_) break;
        w = parent;
    }
    return w;
}

// Every TEST_P of the suite, in whichever file, runs in each session.
INSTANTIATE_TEST_SUITE_P(, WindowList,
                         ::testing::Values(Session::bare, Session::openbox, Session::twm,
                                           Session::openboxWithoutRecord),
                         [](const auto& info) {
                             return info.param == Session::bare                   ? "WithoutWindowManager"
                                    : info.param == Session::openbox              ? "WithOpenbox"
                                    : info.param == Session::openboxWithoutRecord ? "WithOpenboxWithoutRecord"
                                                                                  : "WithTwm";
                         });
