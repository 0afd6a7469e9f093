// The audio layer's live copy against a real server: after every step of a
// seeded random run of clients coming, going, moving and the server
// restarting, a request's answer equals a fresh full read of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>

#include "procfs.h"
#include "pulse/audio_server.h"
#include "pulse_layer_hooks.h"
#include "support/commands.h"

using namespace pulse;  // the service's insides, which this file reaches

namespace {

using namespace std::chrono_literals;
using Kind = AudioServer::Kind;

constexpr int kSteps = 150;

std::string describe(std::vector<AudioProcess> processes) {
    std::sort(processes.begin(), processes.end(), [](const AudioProcess& a, const AudioProcess& b) {
        return std::tie(a.pid, a.capturing, a.applicationId) < std::tie(b.pid, b.capturing, b.applicationId);
    });
    std::ostringstream text;
    for (const AudioProcess& process : processes)
        text << process.pid << (process.capturing ? "+" : "-") << process.applicationId << " ";
    return text.str();
}

std::string describe(const std::optional<std::vector<AudioProcess>>& processes) {
    return processes ? describe(*processes) : "(no list)";
}

class LiveCopy : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(AudioServer::available(GetParam()))
            << AudioServer::name(GetParam()) << " is not installed; .ci/install-deps installs it";
        server_ = std::make_unique<AudioServer>(GetParam());
        ASSERT_TRUE(server_->start()) << server_->log();
        // The layer in this process finds the private server as its clients do.
        for (const std::string& variable : server_->clientEnvironment()) {
            const std::size_t equals = variable.find('=');
            setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
    }

    void TearDown() override {
        clients_.clear();
        server_.reset();
    }

    void startRecorder(const std::string& properties) {
        std::vector<std::string> environment = server_->clientEnvironment();
        environment.push_back("PULSE_PROP=" + properties);
        clients_.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"},
                                           environment, ChildProcess::Options{}));
    }

    void startHelper(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{PULSE_TEST_CLIENT};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess::Options options;
        options.pipeInput = true;  // the helper runs until its input ends
        options.pipeOutput = true;
        clients_.push_back(std::make_unique<ChildProcess>(argv, server_->clientEnvironment(), options));
        helpers_.push_back(clients_.back().get());
        clients_.back()->readLine(10s);  // "ready", or not: the comparison does not depend on it
    }

    // The live answer, between two full reads that agree (the server was
    // still settling when they did not). pipewire-pulse can answer its
    // lists and a single object's query from different moments while a
    // change is under way (two agreeing full reads around a live answer
    // that already has a removal or a move, and all three agreeing 100 ms
    // later): there a difference is looked at again, a few times at most,
    // so that only a copy that stays wrong fails.
    ::testing::AssertionResult liveEqualsFullRead() {
        std::string full, live, again;
        int differences = 0;
        const int differencesAllowed = GetParam() == Kind::PipeWire ? 3 : 0;
        for (int attempt = 0; attempt < 50; ++attempt) {
            full = describe(pulseFullRead());
            live = describe(pulseSurvey());
            again = describe(pulseFullRead());
            const bool settled = full == again;
            if (settled && live == full) return ::testing::AssertionSuccess();
            if (settled && differences++ == differencesAllowed)
                return ::testing::AssertionFailure() << "live: " << live << "\nfull read: " << full;
            struct timespec pause {
                0, 50 * 1000 * 1000
            };
            nanosleep(&pause, nullptr);
        }
        return ::testing::AssertionFailure() << "the server never settled: " << full << " / " << again;
    }

    std::unique_ptr<AudioServer> server_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::vector<ChildProcess*> helpers_;  // those of clients_ that cork and uncork on request
};

TEST_P(LiveCopy, AfterEveryStepOfARandomRunTheAnswerEqualsAFullRead) {
    const unsigned seed = randomRunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // A process that surely is not pacat, whose pid a client may declare.
    ChildProcess bystander({"/bin/sleep", "600"}, {});
    const std::string bystanderPid = std::to_string(bystander.pid());
    const PulseCopyCounts before = pulseCopyCounts();
    int restarts = 0;

    for (int step = 0; step < kSteps; ++step) {
        const int action = static_cast<int>(random() % 100);
        std::string what;
        if (action < 20) {
            what = "recorder";
            startRecorder(random() % 2 ? "" : "application.id=org.example.Step" + std::to_string(step));
        } else if (action < 28) {
            what = "corked recording";
            startHelper({"record", "mic", "--corked"});
        } else if (action < 34) {
            what = "peak meter";
            startHelper({"record", "mic", "--peak"});
        } else if (action < 40) {
            what = "recorder of the speaker's monitor";
            clients_.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/parecord", "-d", "speaker.monitor", "/dev/null"},
                server_->clientEnvironment(), ChildProcess::Options{}));
        } else if (action < 46) {
            what = "a client declaring a pid that checks out";
            startRecorder("application.process.id=" + bystanderPid + " application.process.binary=sleep");
        } else if (action < 50) {
            what = "a client declaring a pid that does not check out";
            startRecorder("application.process.id=" + bystanderPid);
        } else if (action < 60 && !helpers_.empty()) {
            ChildProcess* helper = helpers_[random() % helpers_.size()];
            const bool cork = random() % 2;
            what = std::string(cork ? "corked " : "uncorked ") + std::to_string(helper->pid());
            if (helper->running()) helper->write(cork ? "c" : "u");
        } else if (action < 75 && !clients_.empty()) {
            const std::size_t which = random() % clients_.size();
            what = "client " + std::to_string(clients_[which]->pid()) + " gone";
            if (random() % 2)
                clients_[which]->kill();
            else
                clients_[which]->stop();
            std::erase(helpers_, clients_[which].get());
            clients_.erase(clients_.begin() + static_cast<long>(which));
        } else if (action < 98) {
            const nlohmann::json outputs = server_->sourceOutputs();
            if (!outputs.is_array() || outputs.empty()) continue;
            const int index = outputs[random() % outputs.size()].value("index", -1);
            const char* source = random() % 2 ? "speaker.monitor" : "mic";
            what = "stream " + std::to_string(index) + " moved to " + source;
            server_->pactl({"move-source-output", std::to_string(index), source});
        } else if (restarts < 2) {
            what = "server restarted";
            ++restarts;
            server_->kill();
            helpers_.clear();
            clients_.clear();
            ASSERT_TRUE(server_->start()) << server_->log();
        } else {
            continue;
        }
        ASSERT_TRUE(liveEqualsFullRead()) << "step " << step << ": " << what;
    }
    const PulseCopyCounts after = pulseCopyCounts();
    std::printf("%ld requests rebuilt from a full read, %ld brought up to date from events\n",
                after.fullReads - before.fullReads, after.updates - before.updates);
    // The run must have exercised the events, not only full reads.
    EXPECT_GT(after.updates - before.updates, after.fullReads - before.fullReads);
}

// An unchanged copy is proven current in one round trip; a fetch in flight
// as the barrier's query goes out, or one asked while it is out, takes a
// second (see PulseLiveCopy::barrier). The event is injected under the
// loop's lock so that the fetch is surely in flight at that moment; the
// fetch and both queries go to the real server.
TEST_P(LiveCopy, TheBarrierTakesOneRoundTripWhenNothingIsUnderWayAndTwoOtherwise) {
    startRecorder("application.id=org.example.Steady");
    ASSERT_TRUE(liveEqualsFullRead());
    struct Case {
        const char* what;
        std::optional<PulseTestEvent> event;
        long trips;
    };
    const Case cases[] = {
        {"nothing under way", std::nullopt, 1},
        {"a fetch asked before the barrier is still in flight", PulseTestEvent::BeforeBarrier, 2},
        {"an event arrives while the barrier is out", PulseTestEvent::DuringBarrier, 2},
        {"nothing under way again", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server may still be sending events of its own (PipeWire does
        // for a while after a stream starts): a request during them rightly
        // takes two trips, and a full read around it then disagrees. Such
        // attempts are made again; one that takes fewer trips than the case
        // needs is a failure whatever the server did.
        long trips = 0;
        bool settled = false;
        for (int attempt = 0; attempt < 50 && !settled; ++attempt) {
            const std::string full = describe(pulseFullRead());
            const PulseCopyCounts before = pulseCopyCounts();
            const std::string live = describe(c.event ? pulseSurveyWithEvent(*c.event) : pulseSurvey());
            const PulseCopyCounts after = pulseCopyCounts();
            const std::string again = describe(pulseFullRead());
            trips = after.barrierTrips - before.barrierTrips;
            EXPECT_GE(trips, c.trips) << "attempt " << attempt;
            EXPECT_LE(trips, 2);
            EXPECT_EQ(after.fullReads, before.fullReads) << "the copy was rebuilt";
            if (full != again || trips != c.trips) continue;
            settled = true;
            EXPECT_NE(live, "(no list)");
            EXPECT_EQ(live, full);
        }
        EXPECT_TRUE(settled) << "never " << c.trips << " trips with the server quiet; last " << trips;
    }
}

// A client whose declared pid does not check out (pid 3 inside a sandbox,
// running pacat: none yet) is searched for by an index of sandboxed
// processes that is kept while /proc lists the same processes; a sandboxed
// pacat whose innermost pid is 3 appearing later must be found at once,
// and both clients attributed to it. (Pid 3, not 1: other tests running
// at the same time start sandboxed recorders as pid 1.)
TEST_P(LiveCopy, AClientWhosePidDoesNotCheckOutIsSearchedForOnlyWhenAProcessThatCouldBeItAppears) {
    ASSERT_TRUE(runCommand({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"}, {}))
        << "no pid namespace could be made (unshare needs CAP_SYS_ADMIN; CI runs as root)";
    startRecorder("application.process.id=3");
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json list = server_->sourceOutputs();
        return list.is_array() && list.size() == 1;
    }));
    ASSERT_TRUE(liveEqualsFullRead());
    // Only this process's own client, which records nothing.
    const std::string alone = describe(pulseFullRead());
    ASSERT_EQ(alone.find('+'), std::string::npos) << alone;
    constexpr int kSurveys = 100;
    const long scansBefore = pulseSandboxScans();
    for (int i = 0; i < kSurveys; ++i) EXPECT_EQ(describe(pulseSurvey()), alone) << "survey " << i;
    const long scans = pulseSandboxScans() - scansBefore;
    std::printf("%ld of %d surveys read every process's status (a process was made meanwhile)\n", scans, kSurveys);
    // Other work on the machine makes processes now and then (under
    // ThreadSanitizer beside a build, in three of four surveys): only every
    // survey scanning tells that the index is not kept.
    EXPECT_LT(scans, kSurveys);

    // In the new namespace the shell is 1, `true` 2 and the recorder 3; the
    // shell stays (`; :`), and its end ends the namespace.
    clients_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                                 "true & wait; /usr/bin/parecord -d mic /dev/null; :"},
        server_->clientEnvironment(), ChildProcess::Options{}));
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json list = server_->sourceOutputs();
        return list.is_array() && list.size() == 2;
    }));
    const std::optional<std::vector<AudioProcess>> live = pulseSurvey();
    ASSERT_TRUE(live);
    std::vector<int> recording;
    for (const AudioProcess& process : *live)
        if (process.capturing) recording.push_back(process.pid);
    ASSERT_EQ(recording.size(), 1u) << describe(live);
    const std::vector<int> chain = procNamespacePids(recording.front());
    EXPECT_TRUE(chain.size() > 1 && chain.back() == 3)
        << "not the sandboxed recorder: " << recording.front() << ", innermost pid "
        << (chain.empty() ? 0 : chain.back()) << ", runs " << procExecutableName(recording.front());
    EXPECT_EQ(describe(live), describe(pulseFullRead()));
}

// On PulseAudio only: pipewire-pulse itself answers nothing for longer than
// the budget while it makes hundreds of nodes at once, so no client can
// keep the budget there.
class LiveCopyBurst : public LiveCopy {};

TEST_P(LiveCopyBurst, ABurstOfEventsCostsNoAnswerItsBudgetNorItsTruth) {
    // A client opens 500 corked recordings at once, more new objects than
    // the copy fetches at once, and requests come in the middle of them.
    // Every answer must come within the budget and equal a full read; the
    // copy gives up following and rebuilds. A recorder that starts amid the
    // burst is what shows the rebuild happened: the corked recordings
    // change nothing the survey reports, and its events are among those
    // the copy gave up on.
    startRecorder("application.id=org.example.Steady");
    startHelper({"record", "mic"});
    ChildProcess* helper = helpers_.back();
    ASSERT_TRUE(liveEqualsFullRead());
    const PulseCopyCounts before = pulseCopyCounts();
    double slowest = 0;
    const auto timedRequest = [&](const char* when) {
        // The recorder amid the burst may appear at any moment: the answer
        // must equal a full read made just before it or one just after, or
        // the state between them where its client is connected and its
        // stream not yet made.
        const std::string before = describe(pulseFullRead());
        const auto begin = std::chrono::steady_clock::now();
        const std::string live = describe(pulseSurvey());
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        slowest = std::max(slowest, took);
        EXPECT_LT(took, 400 + 300) << when << " (the budget, and a loaded machine's margin)";
        EXPECT_NE(live, "(no list)") << when;
        const std::string after = describe(pulseFullRead());
        std::string between = after;
        if (const std::size_t at = between.find("+org.example.AmidTheBurst "); at != std::string::npos)
            between[at] = '-';
        EXPECT_TRUE(live == before || live == after || (live == between && between != after))
            << when << ": " << live << "\nbefore: " << before << "\nafter: " << after;
    };
    ASSERT_TRUE(helper->write("f"));
    startRecorder("application.id=org.example.AmidTheBurst");
    timedRequest("in the middle of the burst");
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json list = server_->sourceOutputs();
        return list.is_array() && list.size() == 2 + 500 + 1;
    })) << "the burst's recordings never all appeared";
    timedRequest("after the burst");
    EXPECT_NE(describe(pulseSurvey()).find("org.example.AmidTheBurst"), std::string::npos)
        << "the recorder that started amid the burst is missing";
    const PulseCopyCounts after = pulseCopyCounts();
    std::printf("slowest request %.1f ms; %ld rebuilt, %ld brought up to date\n", slowest,
                after.fullReads - before.fullReads, after.updates - before.updates);
    EXPECT_GT(after.fullReads, before.fullReads) << "no burst went beyond what the copy fetches at once";
}

INSTANTIATE_TEST_SUITE_P(Servers, LiveCopyBurst, ::testing::Values(Kind::PulseAudio),
                         [](const ::testing::TestParamInfo<Kind>& info) { return AudioServer::name(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, LiveCopy, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const ::testing::TestParamInfo<Kind>& info) { return AudioServer::name(info.param); });

}  // namespace
