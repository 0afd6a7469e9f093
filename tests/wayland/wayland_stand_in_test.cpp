// The Wayland window list against a scripted compositor (libwayland-server
// in a thread of the test), for what no compositor of this system does on
// demand: offering ext_foreign_toplevel_list_v1 (sway 1.10 and later do;
// Debian 12 has 1.7), offering no toplevel list at all (as GNOME's), and
// ending the list object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cfTutucu.h"
#include "ext-foreign-toplevel-list-v1-server.h"
#include "file_descriptor.h"
#include "focus_order.h"
#include "kde_window_list.h"
#include "kde_window_list_hooks.h"
#include "support/cg_window_list.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "wayland_window_list.h"
#include "window_array.h"
#include "x11/x_session.h"

using namespace window_server;  // the service's insides, which this file reaches

using namespace wayland;  // the service's insides, which this file reaches

namespace {

using namespace std::chrono_literals;
using Windows = std::vector<std::pair<std::string, std::string>>;

struct Reading {
    bool served = false;
    Windows windows;
};

Reading readList(WaylandWindowList& service) {
    Reading reading;
    const std::optional<WindowEntries> served = service.windows();
    reading.served = served.has_value();
    const WindowEntries entries = served.value_or(nullptr);
    CFArrayRef raw = entries ? copyWindowArray(*entries, kCGWindowListExcludeDesktopElements) : nullptr;
    cfTutucu<CFArrayRef> list(raw);
    for (const ListedWindow& window : listedWindows(raw))
        reading.windows.emplace_back(window.title.value_or("<none>"), window.owner.value_or("<none>"));
    return reading;
}

// A compositor of toplevels only, run in its own thread; the test changes
// it through run(), which returns once the change is sent.
class StandIn {
public:
    struct Toplevel {
        std::string title, appId;
        std::vector<wl_resource*> handles;
        bool open = true;
    };

    // Listens at `name` in a runtime directory of its own, or in `directory`
    // when one is given (which it then leaves in place).
    explicit StandIn(bool offerList, const std::string& name = "stand-in-0", const std::string& directory = {})
        : directory_(directory.empty() ? makeTempDirectory() : directory), ownDirectory_(directory.empty()) {
        // The stand-in's own log would be taken for the service's.
        wl_log_set_handler_server([](const char*, va_list) {});
        display_ = wl_display_create();
        ::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", name.c_str(), 1);
        EXPECT_EQ(wl_display_add_socket(display_, name.c_str()), 0);
        if (offerList) offerList_();
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wakeSource_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE, onWake, this);
        thread_ = std::thread([this] { wl_display_run(display_); });
    }

    ~StandIn() {
        run([this] { wl_display_terminate(display_); });
        thread_.join();
        wl_event_source_remove(wakeSource_);
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        ::close(wake_);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_RUNTIME_DIR");
        if (ownDirectory_) removeTree(directory_);
    }

    const std::string& directory() const { return directory_; }

    // The clients connected now.
    std::size_t clients() {
        std::size_t count = 0;
        run([&] {
            wl_client* client;
            wl_client_for_each(client, wl_display_get_client_list(display_))++ count;
        });
        return count;
    }

    // Runs the change in the compositor's thread and sends what it queued.
    void run(std::function<void()> change) {
        std::promise<void> done;
        {
            std::lock_guard lock(mutex_);
            changes_.emplace_back(std::move(change), &done);
        }
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        done.get_future().wait();
    }

    void offer() {
        run([this] { offerList_(); });
    }
    std::size_t open(std::string title, std::string appId) {
        std::size_t index = 0;
        run([&] {
            toplevels_.push_back({std::move(title), std::move(appId), {}, true});
            index = toplevels_.size() - 1;
            for (wl_resource* list : lists_) announce(list, index);
        });
        return index;
    }
    // Many toplevels at once, titled "<prefix> <index>".
    void openMany(const std::string& prefix, std::size_t count) {
        run([&] {
            for (std::size_t n = 0; n < count; ++n) {
                toplevels_.push_back({prefix + " " + std::to_string(toplevels_.size()), "many", {}, true});
                for (wl_resource* list : lists_) announce(list, toplevels_.size() - 1);
            }
        });
    }
    void retitle(std::size_t index, std::string title) {
        run([&] {
            toplevels_[index].title = title;
            for (wl_resource* handle : toplevels_[index].handles) {
                ext_foreign_toplevel_handle_v1_send_title(handle, title.c_str());
                ext_foreign_toplevel_handle_v1_send_done(handle);
            }
        });
    }
    void close(std::size_t index) {
        run([&] {
            toplevels_[index].open = false;
            for (wl_resource* handle : toplevels_[index].handles) ext_foreign_toplevel_handle_v1_send_closed(handle);
        });
    }
    void failProtocol() {
        run([&] {
            for (wl_resource* list : lists_) wl_resource_post_error(list, 0, "scripted failure");
        });
    }
    // Runs in the compositor's thread until the first client sends
    // something (a request's sync), then, before reading it, raises a
    // protocol error on its list or closes its connection: that sync is
    // never answered. `holding` is set once the compositor waits.
    void failTheNextRequest(bool closeConnection, std::promise<void>& holding) {
        run([&] {
            holding.set_value();
            wl_client* client = nullptr;
            wl_client* each;
            wl_client_for_each(each, wl_display_get_client_list(display_)) if (!client) client = each;
            if (!client) return;
            pollfd sent{wl_client_get_fd(client), POLLIN, 0};
            if (::poll(&sent, 1, 5000) != 1) return;
            if (closeConnection) {
                wl_client_destroy(client);
                return;
            }
            for (wl_resource* list : lists_) wl_resource_post_error(list, 0, "scripted failure");
        });
    }
    void finish() {
        run([&] {
            for (wl_resource* list : lists_) ext_foreign_toplevel_list_v1_send_finished(list);
        });
    }

    // What is open is announced oldest first, as wlroots 0.20 does, or
    // newest first, as earlier releases do.
    void announceNewestFirst(bool newestFirst) {
        run([&] { newestFirst_ = newestFirst; });
    }

private:
    void offerList_() { wl_global_create(display_, &ext_foreign_toplevel_list_v1_interface, 1, this, bindList); }

    static void bindList(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* self = static_cast<StandIn*>(data);
        wl_resource* list = wl_resource_create(client, &ext_foreign_toplevel_list_v1_interface, version, id);
        static const struct ext_foreign_toplevel_list_v1_interface requests = {
            [](wl_client*, wl_resource*) {},
            [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
        };
        wl_resource_set_implementation(list, &requests, self, [](wl_resource* resource) {
            auto* owner = static_cast<StandIn*>(wl_resource_get_user_data(resource));
            std::erase(owner->lists_, resource);
        });
        self->lists_.push_back(list);
        const std::size_t count = self->toplevels_.size();
        for (std::size_t n = 0; n < count; ++n) {
            const std::size_t i = self->newestFirst_ ? count - 1 - n : n;
            if (self->toplevels_[i].open) self->announce(list, i);
        }
    }

    void announce(wl_resource* list, std::size_t index) {
        Toplevel& toplevel = toplevels_[index];
        wl_resource* handle = wl_resource_create(
            wl_resource_get_client(list), &ext_foreign_toplevel_handle_v1_interface, wl_resource_get_version(list), 0);
        static const struct ext_foreign_toplevel_handle_v1_interface requests = {
            [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
        };
        wl_resource_set_implementation(handle, &requests, &toplevel, [](wl_resource* resource) {
            std::erase(static_cast<Toplevel*>(wl_resource_get_user_data(resource))->handles, resource);
        });
        toplevel.handles.push_back(handle);
        ext_foreign_toplevel_list_v1_send_toplevel(list, handle);
        ext_foreign_toplevel_handle_v1_send_identifier(handle, std::to_string(index).c_str());
        ext_foreign_toplevel_handle_v1_send_title(handle, toplevel.title.c_str());
        if (!toplevel.appId.empty()) ext_foreign_toplevel_handle_v1_send_app_id(handle, toplevel.appId.c_str());
        ext_foreign_toplevel_handle_v1_send_done(handle);
    }

    static int onWake(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<StandIn*>(data);
        std::uint64_t count;
        while (::read(fd, &count, sizeof count) > 0) {
        }
        std::vector<std::pair<std::function<void()>, std::promise<void>*>> changes;
        {
            std::lock_guard lock(self->mutex_);
            changes.swap(self->changes_);
        }
        for (auto& [change, done] : changes) {
            change();
            wl_display_flush_clients(self->display_);
            done->set_value();
        }
        return 0;
    }

    std::string directory_;
    bool ownDirectory_ = true;
    wl_display* display_ = nullptr;
    int wake_ = -1;
    wl_event_source* wakeSource_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::function<void()>, std::promise<void>*>> changes_;
    std::deque<Toplevel> toplevels_;  // a deque: handles point at its elements
    std::vector<wl_resource*> lists_;
    bool newestFirst_ = false;
};

TEST(WaylandStandIn, TheSharedListGivesTitlesAndAppIdsNewestFirstAndFollowsChanges) {
    StandIn compositor(true);
    compositor.open("older", "app.one");
    compositor.open("with \"quotes\" \\ and 🎉", "");
    compositor.open("", "untitled.left.out");

    WaylandWindowList service;
    Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"with \"quotes\" \\ and 🎉", ""}, {"older", "app.one"}}));

    compositor.open("newest", "app.two");
    compositor.retitle(0, "older, renamed");
    compositor.close(1);
    reading = readList(service);
    EXPECT_EQ(reading.windows, (Windows{{"newest", "app.two"}, {"older, renamed", "app.one"}}));
    EXPECT_EQ(service.connectionsMade(), 1u);

    // The list object ended: the next request starts over on a new connection.
    compositor.finish();
    reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"newest", "app.two"}, {"older, renamed", "app.one"}}));
    EXPECT_EQ(service.connectionsMade(), 2u);
}

// What this process writes to standard error while `body` runs.
template <class Body>
std::string standardErrorOf(Body body) {
    const std::string directory = makeTempDirectory();
    const std::string path = directory + "/stderr";
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    body();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    removeTree(directory);
    return text.str();
}

TEST(WaylandStandIn, AProtocolErrorIsReadAfreshInTheSameRequestAndWritesNothing) {
    StandIn compositor(true);
    compositor.open("kept", "app");
    WaylandWindowList service;
    EXPECT_EQ(readList(service).windows, (Windows{{"kept", "app"}}));
    compositor.failProtocol();
    Reading reading;
    EXPECT_EQ(standardErrorOf([&] { reading = readList(service); }), "");
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"kept", "app"}}));
    EXPECT_EQ(service.connectionsMade(), 2u);
}

// The compositor fails while a request waits for its sync: the request
// sees the failure at once and reads afresh, within the budget.
TEST(WaylandStandIn, AFailureWhileTheSyncIsInFlightIsReadAfreshWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto kLimit = 500ms + 1500ms;  // a fresh connection costs many times more there
#else
    constexpr auto kLimit = 500ms;
#endif
    for (const bool closeConnection : {false, true}) {
        SCOPED_TRACE(closeConnection ? "connection closed" : "protocol error");
        StandIn compositor(true);
        compositor.open("kept", "app");
        WaylandWindowList service;
        ASSERT_EQ(readList(service).windows, (Windows{{"kept", "app"}}));

        std::promise<void> holding;
        std::thread failing([&] { compositor.failTheNextRequest(closeConnection, holding); });
        holding.get_future().wait();
        Reading reading;
        std::chrono::steady_clock::duration took{};
        EXPECT_EQ(standardErrorOf([&] {
                      const auto start = std::chrono::steady_clock::now();
                      reading = readList(service);
                      took = std::chrono::steady_clock::now() - start;
                  }),
                  "");
        failing.join();
        EXPECT_LT(took, kLimit);
        EXPECT_TRUE(reading.served);
        EXPECT_EQ(reading.windows, (Windows{{"kept", "app"}}));
        EXPECT_EQ(service.connectionsMade(), 2u);
    }
}

// Memory stays bounded whatever the compositor announces: past the limit,
// toplevels are let go (and the ones kept stay right).
TEST(WaylandStandIn, ToplevelsPastTheLimitAreNotKept) {
    StandIn compositor(true);
    WaylandWindowList service;
    EXPECT_TRUE(readList(service).served);
    // In runs that fit the socket's buffer (libwayland-server drops a client
    // it cannot write to), each read by a request.
    for (int run = 0; run < 20; ++run) {
        compositor.openMany("window", 250);
        EXPECT_TRUE(readList(service).served);
    }
    const Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    ASSERT_EQ(reading.windows.size(), 4096u);
    EXPECT_EQ(reading.windows.front().first, "window 4095");
    EXPECT_EQ(reading.windows.back().first, "window 0");
}

// A compositor without either list (as GNOME's) is asked once and let go:
// the X11 list answers, and no connection stays open for the compositor to
// queue events on. It is asked again when a new socket stands at its path.
TEST(WaylandStandIn, ACompositorWithoutAListIsAskedOnceAndLetGoUntilANewSocketStandsThere) {
    const std::string directory = makeTempDirectory();
    WaylandWindowList service;
    {
        StandIn compositor(false, "wayland-7", directory);
        compositor.open("unlisted", "app");
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(readList(service).served);
        EXPECT_EQ(service.connectAttempts(), 1u);
        EXPECT_FALSE(service.connected());
        EXPECT_TRUE(waitUntil([&] { return compositor.clients() == 0; }, 1s));
        compositor.offer();  // on the same socket: not asked again
        EXPECT_FALSE(readList(service).served);
        EXPECT_EQ(service.connectAttempts(), 1u);
    }
    StandIn restarted(true, "wayland-7", directory);
    restarted.open("listed", "app");
    const Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"listed", "app"}}));
    EXPECT_EQ(service.connectAttempts(), 2u);
    removeTree(directory);
}

// A socket file left by a compositor that died refuses once and is not
// tried again; nothing at all is never tried; a compositor appearing later
// is seen by the next request.
TEST(WaylandStandIn, OnlyANewSocketIsTriedAndOneAppearingLaterIsSeenAtOnce) {
    const std::string directory = makeTempDirectory();
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-3", 1);
    WaylandWindowList service;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(readList(service).served);
    EXPECT_EQ(service.connectAttempts(), 0u);

    const std::string path = directory + "/wayland-3";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);  // the file stays, refusing
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(readList(service).served);
    EXPECT_EQ(service.connectAttempts(), 1u);
    ::unlink(path.c_str());

    StandIn compositor(true, "wayland-3", directory);
    compositor.open("appeared", "app");
    const Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"appeared", "app"}}));
    EXPECT_EQ(service.connectAttempts(), 2u);
    removeTree(directory);
}

// A compositor that stopped answering (it listens and never reads, as a
// stopped process does) costs KWin's list one wait within the deadline:
// the next requests take it for one that refused, without a connection,
// until a new socket stands at its path.
TEST(WaylandStandIn, AFrozenCompositorCostsKdesListOneWaitUntilANewSocketStandsThere) {
    const std::string directory = makeTempDirectory();
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-5", 1);
    const std::string path = directory + "/wayland-5";
    const auto listening = [&] {
        ::unlink(path.c_str());
        FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const bool bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener.get(), 16) == 0;
        return bound ? std::move(listener) : FileDescriptor();
    };
    FileDescriptor frozen = listening();
    ASSERT_TRUE(frozen.valid());
    const unsigned long before = kdeConnectAttempts();
    for (int request = 0; request < 4; ++request) {
        const auto start = SteadyClock::now();
        EXPECT_FALSE(kdeWindows(start + 500ms)) << "request " << request;
        EXPECT_LT(SteadyClock::now() - start, 500ms + 250ms) << "request " << request;
    }
    EXPECT_EQ(kdeConnectAttempts() - before, 1u);

    FileDescriptor restarted = listening();
    ASSERT_TRUE(restarted.valid());
    EXPECT_FALSE(kdeWindows(SteadyClock::now() + 500ms));
    EXPECT_EQ(kdeConnectAttempts() - before, 2u);
    removeTree(directory);
}

// In an X11 session (DISPLAY set, no WAYLAND_DISPLAY) a wayland-0 in the
// runtime directory belongs to someone else: it is not asked.
TEST(WaylandStandIn, AStrayWaylandZeroIsNotAskedWhenDisplayIsSet) {
    StandIn stray(true, "wayland-0");
    stray.open("not ours", "stray");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":98", 1);
    WaylandWindowList service;
    EXPECT_FALSE(readList(service).served);
    EXPECT_EQ(service.connectAttempts(), 0u);
    ::unsetenv("DISPLAY");  // a Wayland session without its name set: wayland-0 is the one
    EXPECT_EQ(readList(service).windows, (Windows{{"not ours", "stray"}}));

    // The built probe in that X11 session answers with the X server's windows.
    XServer server;
    ASSERT_TRUE(server.started());
    TestWindows windows(server, {"net_wm_name=" + hex("on the X server") + " class=" + hex(std::string("i\0X\0", 4))});
    ASSERT_TRUE(windows.ready());
    std::vector<std::string> environment = isolatedEnvironment(stray.directory());
    environment.push_back("DISPLAY=" + server.display());
    ProbeProcess probe(environment);
    const nlohmann::json report = parseReport(probe.ask().value_or(""));
    EXPECT_EQ(report["titles"], nlohmann::json::array({"on the X server"})) << report.dump();
    EXPECT_EQ(report["sahipler"], nlohmann::json::array({"X"})) << report.dump();
}

// A batch that changes nothing listed (a title set to itself, a change of
// a toplevel without a title) leaves the very same list: its array is
// handed out again.
TEST(WaylandStandIn, ABatchThatChangesNothingListedKeepsTheSameList) {
    StandIn compositor(true);
    compositor.open("steady", "app");
    compositor.open("", "untitled");
    WaylandWindowList service;
    auto current = [&] {
        const std::optional<WindowEntries> entries = service.windows();
        EXPECT_TRUE(entries);
        return entries.value_or(nullptr);
    };
    const WindowEntries first = current();
    ASSERT_TRUE(first);
    compositor.retitle(0, "steady");
    compositor.retitle(1, "");
    EXPECT_EQ(current(), first);
    compositor.retitle(0, "moved on");
    const WindowEntries changed = current();
    EXPECT_NE(changed, first);
    EXPECT_EQ(changed->front().title, "moved on");
    EXPECT_EQ(current(), changed);
}

// sway's IPC socket as this process serves it next to the stand-in (so the
// kernel names the same process behind both): each connection gets the
// scripted bytes after its request, or nothing at all when silent.
class ScriptedIpc {
public:
    ScriptedIpc(const std::string& directory, std::string reply, bool silent)
        : path_(directory + "/sway-ipc." + std::to_string(::getuid()) + "." + std::to_string(::getpid()) + ".sock"),
          reply_(std::move(reply)),
          silent_(silent) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedIpc() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
        ::close(listener_);
        ::close(stop_);
        ::unlink(path_.c_str());
    }
    int asked() const { return asked_; }

    // A message in i3's framing: magic, length, type, payload.
    static std::string frame(const std::string& payload, std::uint32_t type = 4,
                             std::optional<std::uint32_t> length = std::nullopt) {
        std::string out = "i3-ipc";
        const std::uint32_t declared = length.value_or(static_cast<std::uint32_t>(payload.size()));
        out.append(reinterpret_cast<const char*>(&declared), 4);
        out.append(reinterpret_cast<const char*>(&type), 4);
        return out + payload;
    }

private:
    // Waits for the fd or the stop; false on stop.
    bool await(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
        return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
    }
    void serve() {
        while (await(listener_, POLLIN)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) continue;
            char request[14];
            std::size_t got = 0;
            while (got < sizeof request && await(client, POLLIN)) {
                const ssize_t n = ::recv(client, request + got, sizeof request - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof request) ++asked_;
            if (!silent_) {
                std::size_t sent = 0;
                while (sent < reply_.size() && await(client, POLLOUT)) {
                    const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN) break;
                    if (n > 0) sent += static_cast<std::size_t>(n);
                }
            } else {
                await(client, POLLIN);  // held open until the peer goes or the test ends
            }
            ::close(client);
        }
    }

    std::string path_, reply_;
    bool silent_;
    int listener_ = -1, stop_ = -1;
    std::atomic<int> asked_{0};
    std::thread thread_;
};

// A view of a scripted tree.
std::string view(int id, const std::string& title, const std::string& appId) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":"con","name":")" + title + R"(","app_id":")" + appId +
           R"(","shell":"xdg_shell","pid":1,"focused":false,"nodes":[],"floating_nodes":[],"focus":[]})";
}

// The tree of a sway with views a, b, c, d (made in that order), focused
// last c, then a, d, b; `members` and `nodes` go into the workspace object
// and its list of children, `focus` is its focus list.
std::string scriptedTree(const std::string& members = {}, const std::string& focus = "12,10,13,11",
                         const std::string& nodes = {}) {
    return R"({"id":1,"type":"root","name":"root","nodes":[{"id":3,"type":"output","name":"HEADLESS-1","nodes":[)"
           R"({"id":4,"type":"workspace","name":"1",)" +
           members + R"("nodes":[)" + nodes + view(10, "a", "app") + "," + view(11, "b", "app") + "," +
           view(12, "c", "app") + "," + view(13, "d", "app") + R"(],"floating_nodes":[],"focus":[)" + focus +
           R"(]}],"floating_nodes":[],"focus":[4]}],"focus":[3]})";
}

// A fresh read of a compositor that announces what was open in either
// order: with sway's IPC the order is its focus history; whatever the IPC
// answers otherwise (each reply below, as a hostile or broken server could
// send it), the list is whole, within the budget, in the order learned from
// the list protocol (nothing activated here: the one that appeared last
// first).
TEST(WaylandStandIn, SwaysFocusHistoryOrdersAFreshReadAndABadReplyLeavesTheLearnedOrder) {
    const Windows history = {{"c", "app"}, {"a", "app"}, {"d", "app"}, {"b", "app"}};
    const std::string deep(100000, '[');
    // The tree, its focus list grown past the values kept.
    std::string longFocus = "12,10,13,11";
    for (int i = 0; i < 200000; ++i) longFocus += ",1";
    struct Case {
        const char* name;
        std::string reply;
        bool silent = false;
        bool ordered = false;  // the focus history is taken
    };
    const std::vector<Case> cases = {
        {"the tree", ScriptedIpc::frame(scriptedTree()), false, true},
        {"the tree among members of every shape",
         ScriptedIpc::frame(scriptedTree(
             R"("focus_noise":{"x":[[[{"y":null}]]]},"marks":["\ud83c\udf89","\udc00"],"rect":{"x":1e400},)"
             R"("nodes_extra":[1,2,{"nodes":"no"}],"window_properties":7,)",
             R"("x",1.5,-1,99,12,12,10,{"id":13},13,11,10,9223372036854775808)",
             R"(5,"text",null,{"id":77,"nodes":"no","focus":7},{"id":78,"nodes":[{"id":79}],"focus":[79,79]},)")),
         false, true},
        {"not JSON", ScriptedIpc::frame(R"({"nodes":[)"), false, false},
        {"JSON that is no tree", ScriptedIpc::frame("[1,2,3]"), false, false},
        {"a tree without views", ScriptedIpc::frame(R"({"id":1,"nodes":[],"focus":[]})"), false, false},
        {"another magic", "i3-ipX" + ScriptedIpc::frame(scriptedTree()).substr(6), false, false},
        {"another message type", ScriptedIpc::frame(scriptedTree(), 0), false, false},
        {"a length past the bound", ScriptedIpc::frame(scriptedTree(), 4, 0xFFFFFFFFu), false, false},
        {"cut short", ScriptedIpc::frame(scriptedTree()).substr(0, 40), false, false},
        {"a header cut short", "i3-ipc\x05", false, false},
        {"nested past the bound", ScriptedIpc::frame(deep), false, false},
        {"values past the bound", ScriptedIpc::frame(scriptedTree({}, longFocus)), false, false},
        {"nothing at all, the connection held", "", true, false},
    };
    for (const bool newestFirst : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (newestFirst ? ", announced newest first" : ", announced oldest first"));
            StandIn compositor(true);
            compositor.announceNewestFirst(newestFirst);
            for (const char* title : {"a", "b", "c", "d"}) compositor.open(title, "app");
            ScriptedIpc ipc(compositor.directory(), c.reply, c.silent);
            WaylandWindowList service;
            const auto start = std::chrono::steady_clock::now();
            const Reading reading = readList(service);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_TRUE(reading.served);
            EXPECT_EQ(ipc.asked(), 1);
            EXPECT_LT(took, 500ms + 250ms);
            const Windows learned = newestFirst ? Windows{{"a", "app"}, {"b", "app"}, {"c", "app"}, {"d", "app"}}
                                                : Windows{{"d", "app"}, {"c", "app"}, {"b", "app"}, {"a", "app"}};
            EXPECT_EQ(reading.windows, c.ordered ? history : learned);
            // Later requests keep the order and never ask again.
            EXPECT_EQ(readList(service).windows, reading.windows);
            EXPECT_EQ(ipc.asked(), 1);
        }
    }
}

// SWAYSOCK is taken only when the compositor behind our Wayland socket
// serves it: another sway's history would order windows it does not have.
TEST(WaylandStandIn, OnlyTheIpcOfTheCompositorServingUsIsAsked) {
    const std::string directory = makeTempDirectory();
    ScriptedIpc ipc(directory, ScriptedIpc::frame(scriptedTree()), false);
    const std::string named =
        directory + "/sway-ipc." + std::to_string(::getuid()) + "." + std::to_string(::getpid()) + ".sock";
    ::setenv("SWAYSOCK", named.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    const std::optional<std::vector<FocusView>> ours = swayFocusOrder({::getpid(), ::getuid()}, deadline);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->size(), 4u);
    EXPECT_FALSE(swayFocusOrder({::getppid(), ::getuid()}, deadline));
    EXPECT_EQ(ipc.asked(), 1);  // the other one was let go before asking
    ::unsetenv("SWAYSOCK");
    ::unsetenv("XDG_RUNTIME_DIR");
    removeTree(directory);
}

}  // namespace
