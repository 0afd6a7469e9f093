// The Wayland window list against a scripted compositor (libwayland-server
// in a thread of the test), for what no compositor of this system does on
// demand: offering ext_foreign_toplevel_list_v1 (sway 1.10 and later do;
// Debian 12 has 1.7), offering no toplevel list at all (as GNOME's), and
// ending the list object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cfTutucu.h"
#include "ext-foreign-toplevel-list-v1-server.h"
#include "support/probe_process.h"
#include "wayland_window_list.h"
#include "window_array.h"

namespace {

using Windows = std::vector<std::pair<std::string, std::string>>;

struct Reading {
    bool served = false;
    Windows windows;
};

Reading readList(WaylandWindowList& service) {
    Reading reading;
    WindowEntries entries;
    reading.served = service.windows(&entries);
    CFArrayRef raw = entries ? copyWindowArray(*entries, kCGWindowListExcludeDesktopElements) : nullptr;
    cfTutucu<CFArrayRef> list(raw);
    if (!raw) return reading;
    for (CFIndex i = 0; i < CFArrayGetCount(raw); ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(raw, i));
        const auto title = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCGWindowName));
        const auto owner = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCGWindowOwnerName));
        reading.windows.emplace_back(title ? metin(title) : "<none>", owner ? metin(owner) : "<none>");
    }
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

    explicit StandIn(bool offerList) : directory_(makeTempDirectory()) {
        // The stand-in's own log would be taken for the service's.
        wl_log_set_handler_server([](const char*, va_list) {});
        display_ = wl_display_create();
        ::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", "stand-in-0", 1);
        EXPECT_EQ(wl_display_add_socket(display_, "stand-in-0"), 0);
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
        removeTree(directory_);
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
    void finish() {
        run([&] {
            for (wl_resource* list : lists_) ext_foreign_toplevel_list_v1_send_finished(list);
        });
    }

private:
    void offerList_() { wl_global_create(display_, &ext_foreign_toplevel_list_v1_interface, 1, this, bindList); }

    // wlroots announces what is open newest first; so does this stand-in.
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
        for (std::size_t i = self->toplevels_.size(); i-- > 0;)
            if (self->toplevels_[i].open) self->announce(list, i);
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
    wl_display* display_ = nullptr;
    int wake_ = -1;
    wl_event_source* wakeSource_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::function<void()>, std::promise<void>*>> changes_;
    std::deque<Toplevel> toplevels_;  // a deque: handles point at its elements
    std::vector<wl_resource*> lists_;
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

TEST(WaylandStandIn, ACompositorWithoutAListLeavesTheAnswerToX11UntilItOffersOne) {
    StandIn compositor(false);
    compositor.open("waiting", "app");
    WaylandWindowList service;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(readList(service).served);
    EXPECT_EQ(service.connectionsMade(), 1u);  // kept, not remade on every request

    compositor.offer();
    const Reading reading = readList(service);
    EXPECT_TRUE(reading.served);
    EXPECT_EQ(reading.windows, (Windows{{"waiting", "app"}}));
}

}  // namespace
