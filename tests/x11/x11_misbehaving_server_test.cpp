// The window list against X servers of the test's own that misbehave or
// are missing: no server, servers that lie, stop reading, or record with
// chosen timing, setup replies that do not add up.
#include "x11_window_list.h"
#include "x11_window_list_hooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11/fake_x_server.h"
#include "x11/recording_x_server.h"
#include "x11/window_list_fixture.h"
#include "x11/x_session.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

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
        : server_(760, 820,
                  [](int fd, int index, const std::atomic<bool>& stop) { return converse(fd, index == 0, stop); }) {}
    bool ready() const { return server_.ready(); }
    std::string display() const { return server_.display(); }
    static constexpr std::uint32_t kWindow = 0x00600001;

private:
    // True when the socket is to be held open.
    static bool converse(int fd, bool dieAfterRoot, const std::atomic<bool>& stop) {
        using namespace fakex;
        const auto answer = [&](const Request& request, std::uint16_t sequence,
                                std::map<std::string, std::uint32_t>& atoms) -> Answer {
            switch (request.opcode) {
                case 20: {  // GetProperty: window, property, ...
                    const std::uint32_t window = request.u32(0), property = request.u32(4);
                    std::string reply;
                    if (property == atoms["_NET_SUPPORTING_WM_CHECK"] && window == 0x100 && dieAfterRoot) {
                        reply = replyHeader(32, sequence, 1);  // claims 100000 windows, carries one
                        put32(reply, 33), put32(reply, 0), put32(reply, 100000);
                        reply.append(12, '\0');
                        put32(reply, 0x00400001);
                    } else if (property == atoms["_NET_WM_NAME"] && window == kWindow) {
                        reply = replyHeader(8, sequence, 2);  // claims a million bytes, carries eight
                        put32(reply, atoms["UTF8_STRING"]), put32(reply, 0), put32(reply, 1000000);
                        reply.append(12, '\0');
                        reply += "LyingTit";
                    } else {
                        reply = noProperty(sequence);
                    }
                    return {reply};
                }
                case 15:  // QueryTree: claims 60000 children, carries one
                    if (!dieAfterRoot) return {treeReply(sequence, 0x100, {kWindow}, 60000)};
                    // Refusing to read before the last answer makes the
                    // client's next write fail, whenever it comes; held
                    // open, since an end of stream would be read before the write.
                    ::shutdown(fd, SHUT_RD);
                    return {treeReply(sequence, 0x100, {kWindow}, 60000), true};
                case 3: return {mappedWindow(sequence)};  // GetWindowAttributes
                case 98: return {noExtension(sequence)};  // QueryExtension
                default: return {};                       // requests without replies
            }
        };
        return fakex::converse(fd, stop, answer);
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
        std::string title = "before";
        const auto answer = [&](const Request& request, std::uint16_t sequence,
                                std::map<std::string, std::uint32_t>& atoms) -> Answer {
            switch (request.opcode) {
                case 20:  // GetProperty
                    return {request.u32(0) == kWindow && request.u32(4) == atoms["_NET_WM_NAME"]
                                ? propertyReply(sequence, atoms["UTF8_STRING"], title)
                                : noProperty(sequence)};
                case 15:  // QueryTree
                    return {request.u32(0) == kRoot ? treeReply(sequence, kRoot, {kWindow})
                                                    : treeReply(sequence, kRoot, {})};
                case 3: return {mappedWindow(sequence)};  // GetWindowAttributes
                case 98: return {noExtension(sequence)};  // QueryExtension
                case 43: {                                // GetInputFocus: the barrier
                    std::string reply;
                    if (++barriers == 1) {
                        title = "after";
                        reply =
                            propertyNotify(static_cast<std::uint16_t>(sequence - 1), kWindow, atoms["_NET_WM_NAME"]);
                    }
                    return {reply + focusReply(sequence)};
                }
                default: return {};  // requests without replies
            }
        };
        return converse(fd, stop, answer, 5000);
    });
    ASSERT_TRUE(server.ready());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    x11Disconnect();
    auto titles = [] { return listedTitles(windowList().value_or(std::vector<Listed>{})); };
    EXPECT_EQ(titles(), std::vector<std::string>{"before"}) << "a full read";
    EXPECT_EQ(titles(), std::vector<std::string>{"after"}) << "the copy, proved current by the barrier";
    EXPECT_EQ(barriers, 1);
    EXPECT_EQ(titles(), std::vector<std::string>{"after"});
    x11Disconnect();
    ::unsetenv("DISPLAY");
}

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
        const auto answer = [&](const Request& request, std::uint16_t sequence,
                                std::map<std::string, std::uint32_t>&) -> Answer {
            if (request.opcode == 20) return {noProperty(sequence)};
            if (request.opcode == 98) return {noExtension(sequence)};
            if (request.opcode != 15) return {};
            std::vector<std::uint32_t> children(kChildren);
            for (std::uint32_t i = 0; i < kChildren; ++i) children[i] = 0x00600000 + i;
            if (!writeAll(fd, treeReply(sequence, 0x100, children), stop)) return {{}, false};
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
            return {{}, false};
        };
        return converse(fd, stop, answer);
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
