// What the window-list tests share: one call of the list as the survey
// makes it, a connection of the test's own, and the sessions the tests run
// in (a private Xvfb, with openbox, twm, or none; a bare one for managers
// of the test's own).
#pragma once

#include "x11_window_list.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cg_window_list.h"
#include "x11/x_session.h"

using Milliseconds = std::chrono::duration<double, std::milli>;
using Listed = ListedWindow;

// One call of the window list, as the survey makes it, turned into plain
// values (a fresh read on a connection of its own, when `fresh`). Every
// object it hands over must be gone after the release.
std::optional<std::vector<Listed>> windowList(bool fresh = false);
// A fresh read's list; empty when there is none.
std::vector<Listed> freshList();

const Listed* find(const std::vector<Listed>& list, std::uint32_t number);

// Until a fresh read gives these titles (a manager reacts on its own
// time), then the live copy must give them too.
void expectTitles(const std::vector<std::string>& expected, const char* when);

// A connection of the test's own, for changes made behind the layer's back.
class Client {
public:
    explicit Client(const XServer& server);
    ~Client() { disconnect(); }
    bool ready() const { return root_ != XCB_NONE; }
    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    // Done on the server when this returns.
    void sync();
    // Ends the connection; the server destroys its windows.
    void disconnect();
    xcb_atom_t atom(const std::string& name);
    xcb_window_t window(xcb_window_t parent, bool map);
    void setWindows(xcb_window_t on, const std::string& property, const std::vector<xcb_window_t>& windows);
    // The window below the root that holds `w` (its frame, under a manager
    // that frames), or `w` itself.
    xcb_window_t topLevelOf(xcb_window_t w);

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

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
    // An application's two mapped windows, "one" below "two", and a window
    // four deep in its tree (below where frames are looked into) to hold a
    // frameless manager's check window.
    void makeApps() {
        apps_ = std::make_unique<Client>(server_);
        ASSERT_TRUE(apps_->ready());
        holder_ = apps_->root();
        for (int depth = 0; depth < 4; ++depth) holder_ = apps_->window(holder_, false);
        one_ = apps_->window(apps_->root(), true), two_ = apps_->window(apps_->root(), true);
        title(*apps_, one_, "one");
        title(*apps_, two_, "two");
        apps_->sync();
    }
    // A frameless manager on `manager`: its check window in the holder,
    // named on the root, and client lists of `managed` alone when given.
    void startFramelessManager(Client& manager, std::optional<xcb_window_t> managed) {
        nameManager(manager, manager.window(holder_, false));
        if (managed) {
            manager.setWindows(manager.root(), "_NET_CLIENT_LIST", {*managed});
            manager.setWindows(manager.root(), "_NET_CLIENT_LIST_STACKING", {*managed});
        }
        manager.sync();
    }
    XServer server_;
    std::unique_ptr<Client> apps_;
    xcb_window_t holder_ = XCB_NONE, one_ = XCB_NONE, two_ = XCB_NONE;
};
