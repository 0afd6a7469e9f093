// The per-call policy every list kept over a compositor connection follows,
// driven by a scripted connection: what each outcome of connecting, reading
// and proving comes to, for both of its settings, and what is remembered
// for the next call. A real compositor cannot fail each step on demand.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor_service.h"
#include "support/probe_process.h"

namespace {

using namespace std::chrono_literals;
using Unanswered = CompositorPolicy::Unanswered;

// What the scripted connections answer, and what was asked of them.
struct Script {
    Outcome opened = Outcome::answered;
    Outcome read = Outcome::answered;
    Outcome proved = Outcome::answered;
    bool ended = false;
    int opens = 0, reads = 0, proofs = 0;
};

class ScriptedList final : public KeptList {
public:
    explicit ScriptedList(Script& script) : script_(script) {}
    Outcome open(const std::string&, SteadyClock::time_point) override {
        ++script_.opens;
        return script_.opened;
    }
    Outcome read(SteadyClock::time_point) override {
        ++script_.reads;
        return script_.read;
    }
    Outcome prove(SteadyClock::time_point) override {
        ++script_.proofs;
        return script_.proved;
    }
    bool ended() override { return script_.ended; }
    WindowEntries entries() override { return list_; }
    bool connected() const override { return script_.opened != Outcome::absent; }

private:
    Script& script_;
    WindowEntries list_ = std::make_shared<const std::vector<WindowEntry>>(1);
};

enum class Answer { windows, empty, declined };

Answer answerOf(const std::optional<WindowEntries>& answer) {
    if (!answer) return Answer::declined;
    return (*answer)->empty() ? Answer::empty : Answer::windows;
}

class CompositorServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = makeTempDirectory();
        socket_ = directory_ + "/wayland-9";
        replaceSocket();
        ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("WAYLAND_DISPLAY");
        removeTree(directory_);
    }

    // Another file at the path: to the policy, another compositor. Made
    // beside the old one and moved over it, so that it is another inode.
    void replaceSocket() {
        const std::string next = socket_ + ".next";
        std::ofstream(next) << "x";
        ASSERT_EQ(::rename(next.c_str(), socket_.c_str()), 0);
    }

    CompositorService service(CompositorPolicy policy = {}) {
        return CompositorService([this] { return std::make_unique<ScriptedList>(script_); }, policy);
    }

    Answer ask(CompositorService& service) { return answerOf(service.windows(SteadyClock::now() + 500ms)); }

    Script script_;
    std::string directory_, socket_;
};

// A new connection's outcomes, under both settings: what the call answers,
// and whether the next call connects again or the socket is remembered as
// declining.
TEST_F(CompositorServiceTest, ANewConnectionsOutcomeDecidesTheAnswerAndWhatIsRemembered) {
    struct Case {
        const char* name;
        Outcome opened, read;
        Unanswered unanswered;
        Answer answer;
        bool askedAgain;
    };
    const Case cases[] = {
        {"listed", Outcome::answered, Outcome::answered, Unanswered::stopped, Answer::windows, false},
        {"nothing listens", Outcome::absent, Outcome::answered, Unanswered::stopped, Answer::declined, false},
        {"nothing listens (declining)", Outcome::absent, Outcome::answered, Unanswered::declining, Answer::declined,
         false},
        {"unanswered connect", Outcome::unresponsive, Outcome::answered, Unanswered::stopped, Answer::empty, true},
        {"broken connect", Outcome::broken, Outcome::answered, Unanswered::stopped, Answer::empty, true},
        {"unanswered connect (declining)", Outcome::unresponsive, Outcome::answered, Unanswered::declining,
         Answer::declined, false},
        {"broken connect (declining)", Outcome::broken, Outcome::answered, Unanswered::declining, Answer::declined,
         false},
        {"no list offered", Outcome::answered, Outcome::absent, Unanswered::stopped, Answer::declined, false},
        {"no list offered (declining)", Outcome::answered, Outcome::absent, Unanswered::declining, Answer::declined,
         false},
        {"list late", Outcome::answered, Outcome::unresponsive, Unanswered::stopped, Answer::empty, true},
        {"list late (declining)", Outcome::answered, Outcome::unresponsive, Unanswered::declining, Answer::empty, true},
        {"broken while listing", Outcome::answered, Outcome::broken, Unanswered::declining, Answer::empty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = Script{c.opened, c.read};
        CompositorService list = service({c.unanswered, std::nullopt});
        EXPECT_EQ(ask(list), c.answer);
        EXPECT_EQ(list.connected(), c.answer == Answer::windows);  // only a list that answers is kept
        EXPECT_EQ(script_.reads, c.opened == Outcome::answered ? 1 : 0);
        // The second call: a kept list is proved, a remembered socket is not
        // asked, anything else is connected to again.
        (void)ask(list);
        EXPECT_EQ(list.connectAttempts(), c.askedAgain ? 2u : 1u);
        EXPECT_EQ(script_.proofs, c.answer == Answer::windows ? 1 : 0);
    }
}

// A kept connection: proved every call; a failure read afresh in the same
// call, one that stopped answering gives an empty list, and another socket
// at the path is another compositor.
TEST_F(CompositorServiceTest, AKeptConnectionIsProvedAndReadAfreshWhenItFails) {
    struct Case {
        const char* name;
        Outcome proved;
        bool ended, replaced;
        Answer answer;
        unsigned long attempts;  // over both calls
        int proofs;
    };
    const Case cases[] = {
        {"current", Outcome::answered, false, false, Answer::windows, 1, 1},
        {"broken: read afresh", Outcome::broken, false, false, Answer::windows, 2, 1},
        {"the list ended: read afresh", Outcome::answered, true, false, Answer::windows, 2, 1},
        {"stopped answering", Outcome::unresponsive, false, false, Answer::empty, 1, 1},
        {"another socket at the path", Outcome::answered, false, true, Answer::windows, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = Script{};
        CompositorService list = service();
        ASSERT_EQ(ask(list), Answer::windows);
        script_.proved = c.proved;
        script_.ended = c.ended;
        if (c.replaced) replaceSocket();
        EXPECT_EQ(ask(list), c.answer);
        EXPECT_EQ(list.connectAttempts(), c.attempts);
        EXPECT_EQ(script_.proofs, c.proofs);
    }
}

// Without a socket nothing is tried; a socket file removed under a kept
// connection does not end it (the compositor still answers on it); a
// declining socket is asked again after the wait, or at once when another
// socket stands at its path.
TEST_F(CompositorServiceTest, WhatIsAskedFollowsTheSocketFile) {
    CompositorService list = service({Unanswered::declining, 200ms});
    ASSERT_EQ(ask(list), Answer::windows);
    ::unlink(socket_.c_str());
    EXPECT_EQ(ask(list), Answer::windows);
    EXPECT_EQ(script_.proofs, 1);
    list.disconnect();
    EXPECT_EQ(ask(list), Answer::declined);
    EXPECT_EQ(list.connectAttempts(), 1u);  // no socket: nothing tried

    replaceSocket();
    script_.read = Outcome::absent;
    EXPECT_EQ(ask(list), Answer::declined);
    EXPECT_EQ(ask(list), Answer::declined);
    EXPECT_EQ(list.connectAttempts(), 2u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ask(list), Answer::declined);
    EXPECT_EQ(list.connectAttempts(), 3u);  // asked again after the wait
    replaceSocket();
    script_.read = Outcome::answered;
    EXPECT_EQ(ask(list), Answer::windows);  // a new socket: asked at once
    EXPECT_EQ(list.connectAttempts(), 4u);
}

}  // namespace
