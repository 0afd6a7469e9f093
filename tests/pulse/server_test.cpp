// The built probe and the audio layer against a real audio server, private
// to each test: PulseAudio, and PipeWire's pulse server.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "audio/mikrofon.h"
#include "cfLive.h"
#include "pulse/audio_server.h"
#include "pulse_layer_hooks.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "support/refused_reads.h"

using namespace pulse;  // the service's insides, which this file reaches

namespace {

using namespace std::chrono_literals;
using Kind = AudioServer::Kind;

// The name the probe gives the parent of the clients started here.
std::string ourName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

std::vector<std::string> withExtra(std::vector<std::string> environment, const std::vector<std::string>& extra) {
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::vector<std::string> sorted(const nlohmann::json& list) {
    std::vector<std::string> texts;
    for (const auto& entry : list) texts.push_back(entry.get<std::string>());
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The source outputs pactl lists whose client declared this pid.
std::vector<nlohmann::json> outputsOf(const nlohmann::json& outputs, const std::string& pid) {
    std::vector<nlohmann::json> found;
    if (!outputs.is_array()) return found;
    for (const auto& output : outputs) {
        const auto& properties = output.value("properties", nlohmann::json::object());
        if (properties.value("application.process.id", "") == pid) found.push_back(output);
    }
    return found;
}

class AgainstServer : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // CI installs both servers (.ci/packages): a missing one is a failure, not a skip.
        ASSERT_TRUE(AudioServer::available(GetParam()))
            << AudioServer::name(GetParam()) << " is not installed; .ci/install-deps installs it";
        server_ = std::make_unique<AudioServer>(GetParam());
        ASSERT_TRUE(server_->start()) << "the private " << AudioServer::name(GetParam()) << " server did not start:\n"
                                      << server_->log();
    }

    void TearDown() override {
        clients_.clear();  // clients go before their server
        server_.reset();
    }

    // A client of the private server, stopped at the end of the test.
    ChildProcess& startClient(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment = {},
                              bool helper = false) {
        ChildProcess::Options options;
        options.pipeInput = helper;  // the helper runs until its input ends
        options.pipeOutput = helper;
        clients_.push_back(
            std::make_unique<ChildProcess>(argv, withExtra(server_->clientEnvironment(), extraEnvironment), options));
        ChildProcess& child = *clients_.back();
        if (helper) {
            const auto line = child.readLine(10s);
            EXPECT_EQ(line, std::optional<std::string>("ready")) << argv[0];
        }
        return child;
    }

    ChildProcess& record(const std::string& device = "mic", const std::vector<std::string>& extra = {}) {
        return startClient({"/usr/bin/parecord", "-d", device, "/dev/null"}, extra);
    }

    ChildProcess& helper(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), PULSE_TEST_CLIENT);
        return startClient(arguments, {}, true);
    }

    // Waits until pactl shows this many source outputs of the process, all
    // in the given corked state: the moment the probe is asked about.
    ::testing::AssertionResult settled(pid_t pid, std::size_t count, bool corked) {
        return settled(std::to_string(pid), count, corked);
    }
    ::testing::AssertionResult settled(const std::string& pid, std::size_t count, bool corked) {
        nlohmann::json last;
        const bool ok = waitUntil([&] {
            last = server_->sourceOutputs();
            const auto mine = outputsOf(last, pid);
            if (mine.size() != count) return false;
            for (const auto& output : mine)
                if (output.value("corked", !corked) != corked) return false;
            return true;
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pactl never showed " << count << " source outputs of " << pid
                                             << (corked ? " corked" : " running") << ": " << last.dump();
    }

    nlohmann::json ask(ProbeProcess& probe) {
        const auto line = probe.ask(5s);
        EXPECT_TRUE(line) << "no answer";
        if (!line) return nlohmann::json::array();
        return parseReport(*line)["etkin"];
    }

    std::vector<std::string> probeEnvironment() const { return server_->clientEnvironment(); }

    std::unique_ptr<AudioServer> server_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
};

TEST_P(AgainstServer, ARecordingFromTheMicrophoneNamesTheRecorderAndItsParent) {
    ProbeProcess probe(probeEnvironment());
    EXPECT_EQ(ask(probe), nlohmann::json::array()) << "nothing records yet";

    ChildProcess& plain = record();
    ChildProcess& named = record("mic", {"PULSE_PROP=application.id=org.example.Recorder"});
    ASSERT_TRUE(settled(plain.pid(), 1, false));
    ASSERT_TRUE(settled(named.pid(), 1, false));
    EXPECT_EQ(sorted(ask(probe)),
              (std::vector<std::string>{"org.example.Recorder pacat " + ourName(), "pacat " + ourName()}));

    plain.stop();
    named.stop();
    ASSERT_TRUE(settled(plain.pid(), 0, false));
    ASSERT_TRUE(waitUntil([&] { return server_->sourceOutputs() == nlohmann::json::array(); }));
    EXPECT_EQ(ask(probe), nlohmann::json::array()) << "the recording ended";

    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, OnlyMicrophoneUseOfAVerifiedProcessCounts) {
    // A process that surely is not pacat, for a client to claim to be.
    ChildProcess bystander({"/bin/sleep", "600"}, {});
    const std::string bystanderPid = std::to_string(bystander.pid());
    struct Case {
        const char* name;
        std::vector<std::string> helperArguments;  // else parecord from device
        std::string device;
        std::string properties;   // PULSE_PROP
        std::string declaredPid;  // empty: the client's own
        std::size_t outputs;
        bool corked;
        std::vector<std::string> expected;
    };
    const std::string helperName = std::filesystem::path(PULSE_TEST_CLIENT).filename().string();
    const Case cases[] = {
        {"corked recording", {"record", "mic", "--corked"}, "", "", "", 1, true, {}},
        {"a level meter's peak detection", {"record", "mic", "--peak"}, "", "", "", 1, false, {}},
        {"recording what the speaker plays", {}, "speaker.monitor", "", "", 1, false, {}},
        {"playing only", {"play", "speaker"}, "", "", "", 0, false, {}},
        {"declaring another process's pid",
         {},
         "mic",
         "application.process.id=" + bystanderPid,
         bystanderPid,
         1,
         false,
         {}},
        {"declaring a pid that is no number", {}, "mic", "application.process.id=12x", "12x", 1, false, {}},
        {"declaring another program", {}, "mic", "application.process.binary=sleep", "", 1, false, {}},
        {"three recordings in one process",
         {"record", "mic", "--streams", "3"},
         "",
         "",
         "",
         3,
         false,
         {helperName + " " + ourName()}},
        {"a very long application id",
         {},
         "mic",
         "application.id=" + std::string(3000, 'x'),
         "",
         1,
         false,
         {std::string(3000, 'x') + " pacat " + ourName()}},
    };
    ProbeProcess probe(probeEnvironment());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> environment{"PULSE_PROP=" + c.properties};
        ChildProcess& client = c.helperArguments.empty() ? record(c.device, environment) : helper(c.helperArguments);
        ASSERT_TRUE(settled(c.declaredPid.empty() ? std::to_string(client.pid()) : c.declaredPid, c.outputs, c.corked));
        EXPECT_EQ(sorted(ask(probe)), c.expected);
        clients_.clear();
        ASSERT_TRUE(waitUntil([&] { return server_->sourceOutputs() == nlohmann::json::array(); }));
    }
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, OncePactlShowsAStreamRunningOrGoneTheNextRequestAgrees) {
    // No wait between what pactl shows and the request: whatever the layer
    // keeps, the answer must already agree.
    ProbeProcess probe(probeEnvironment());
    std::vector<ChildProcess*> running;
    for (int step = 0; step < 8; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step % 3 == 2 && !running.empty()) {
            const pid_t pid = running.front()->pid();
            running.front()->stop();
            running.erase(running.begin());
            ASSERT_TRUE(settled(pid, 0, false));
        } else {
            ChildProcess& recorder = record();
            running.push_back(&recorder);
            ASSERT_TRUE(settled(recorder.pid(), 1, false));
        }
        EXPECT_EQ(sorted(ask(probe)), std::vector<std::string>(running.size(), "pacat " + ourName()));
    }
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, EachFilterHoldsOnItsOwn) {
    // A microphone recording that declares what the filters look at, each
    // alone, where the server lets a client declare it: PipeWire sets both
    // properties itself (and its pulse server 0.3.65 dies on a plain
    // recording that declares stream.monitor).
    struct Case {
        const char* name;
        std::string properties;
        bool onPipeWire;
    };
    const Case cases[] = {
        {"a capture of what the machine plays", "stream.capture.sink=true", true},
        {"a level meter", "stream.monitor=true", false},
    };
    ProbeProcess probe(probeEnvironment());
    for (const Case& c : cases) {
        if (GetParam() == Kind::PipeWire && !c.onPipeWire) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(settled(record("mic", {"PULSE_PROP=" + c.properties}).pid(), 1, false));
        EXPECT_EQ(ask(probe), nlohmann::json::array());
        clients_.clear();
        ASSERT_TRUE(waitUntil([&] { return server_->sourceOutputs() == nlohmann::json::array(); }));
    }
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, ARecordingMovedToAMonitorStopsCountingAndCountsAgainWhenMovedBack) {
    // Moved, the stream keeps its properties: only its source tells that
    // it now records what the speaker plays, on either server.
    ChildProcess& recorder = record();
    ASSERT_TRUE(settled(recorder.pid(), 1, false));
    ProbeProcess probe(probeEnvironment());
    EXPECT_EQ(ask(probe), nlohmann::json::array({"pacat " + ourName()}));
    const auto index = outputsOf(server_->sourceOutputs(), std::to_string(recorder.pid())).at(0).value("index", -1);
    ASSERT_GE(index, 0);
    for (const char* source : {"speaker.monitor", "mic"}) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(server_->pactl({"move-source-output", std::to_string(index), source}));
        const std::string sourceIndex = [&] {
            const auto sources = server_->pactl({"list", "short", "sources"}).value_or("");
            const std::size_t at = sources.find(std::string("\t") + source + "\t");
            const std::size_t line = at == std::string::npos ? std::string::npos : sources.rfind('\n', at);
            return at == std::string::npos ? std::string() : sources.substr(line + 1, at - line - 1);
        }();
        ASSERT_FALSE(sourceIndex.empty());
        // PipeWire's session manager may link a young stream back to the
        // device it asked for, undoing a move; the move is made until it holds.
        nlohmann::json last;
        const bool moved = waitUntil([&] {
            last = server_->sourceOutputs();
            const auto mine = outputsOf(last, std::to_string(recorder.pid()));
            if (mine.size() == 1 && std::to_string(mine[0].value("source", -1)) == sourceIndex &&
                !mine[0].value("corked", true))
                return true;
            server_->pactl({"move-source-output", std::to_string(index), source});
            return false;
        });
        ASSERT_TRUE(moved) << "never on source " << sourceIndex << " and running: " << last.dump();
        EXPECT_EQ(ask(probe), std::string(source) == "mic" ? nlohmann::json::array({"pacat " + ourName()})
                                                           : nlohmann::json::array());
    }
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, ASandboxedRecorderIsFoundThroughItsNamespacePid) {
    // A recorder in a pid namespace of its own, as in a Flatpak sandbox: it
    // declares its pid inside (1), and the probe names the host process.
    // CI runs as root, so a failure to make the namespace fails the test.
    ASSERT_TRUE(runCommand({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"}, {}))
        << "no pid namespace could be made (unshare needs CAP_SYS_ADMIN; CI runs as root)";
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    ChildProcess sandbox(
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/usr/bin/parecord", "-d", "mic", "/dev/null"},
        server_->clientEnvironment(), options);
    ASSERT_TRUE(settled("1", 1, false));
    ProbeProcess probe(probeEnvironment());
    EXPECT_EQ(ask(probe), nlohmann::json::array({"pacat unshare"}));
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, TheLibrarysOwnLogNeverReachesStandardError) {
    // Debug logging asked for through libpulse's own variable: it would
    // print the connection steps, which the probe must keep to itself.
    ProbeProcess probe(withExtra(probeEnvironment(), {"PULSE_LOG=4"}));
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe).size(), 1u);
    server_->kill();
    EXPECT_EQ(ask(probe), nlohmann::json::array());
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, TwoProcessesWithEqualDescriptionsAreTwoEntries) {
    ChildProcess& first = record();
    ChildProcess& second = record();
    ASSERT_TRUE(settled(first.pid(), 1, false));
    ASSERT_TRUE(settled(second.pid(), 1, false));
    ProbeProcess probe(probeEnvironment());
    EXPECT_EQ(sorted(ask(probe)), (std::vector<std::string>(2, "pacat " + ourName())));
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, OneProbeOutlivesAServerThatIsKilledAndRestarted) {
    ProbeProcess probe(probeEnvironment());
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe).size(), 1u);

    server_->kill();
    clients_.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(probe), nlohmann::json::array()) << "no server, request " << i;

    ASSERT_TRUE(server_->start()) << server_->log();
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe), nlohmann::json::array({"pacat " + ourName()})) << "the probe reconnects by itself";

    // Restarted between two requests: the next request already sees it.
    server_->kill();
    clients_.clear();
    ASSERT_TRUE(server_->start()) << server_->log();
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe), nlohmann::json::array({"pacat " + ourName()}));
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, AStoppedServerDelaysNoAnswerForLong) {
    ProbeProcess probe(probeEnvironment());
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe).size(), 1u);

    const pid_t stuck = server_->protocolServerPid();
    ASSERT_GT(stuck, 0);
    ASSERT_EQ(kill(stuck, SIGSTOP), 0);
    // Resumed on every path out of the test.
    const std::unique_ptr<void, void (*)(void*)> resume(
        reinterpret_cast<void*>(static_cast<std::intptr_t>(stuck)),
        [](void* pid) { kill(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(pid)), SIGCONT); });
    // The documented budget, plus what a loaded two-core machine adds to
    // starting a wait and being scheduled again after it.
    const auto budget = 400ms + 300ms;
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const auto line = probe.ask(budget);
        const auto took = std::chrono::steady_clock::now() - begin;
        std::printf("request %d %s %.1f ms (budget %lld ms)\n", i, line ? "answered in" : "unanswered after",
                    std::chrono::duration<double, std::milli>(took).count(), static_cast<long long>(budget.count()));
        ASSERT_TRUE(line) << "request " << i << " was not answered within " << budget.count() << " ms";
        EXPECT_EQ(parseReport(*line)["etkin"], nlohmann::json::array());
        EXPECT_LT(took, budget);
    }
    kill(stuck, SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return ask(probe).size() == 1; })) << "answers again once the server runs";
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_P(AgainstServer, ARecorderWhoseNameIsNotUtf8IsFound) {
    // libpulse declares the name with each byte that starts no character
    // as '_' ("kay_t"); /proc has the raw bytes.
    const std::string directory = makeTempDirectory();
    const std::string odd = directory + "/kay\xFFt";
    std::filesystem::copy_file("/usr/bin/pacat", odd);
    ChildProcess& recorder = startClient({odd, "--record", "-d", "mic", "/dev/null"});
    ASSERT_TRUE(settled(recorder.pid(), 1, false));
    ProbeProcess probe(probeEnvironment());
    EXPECT_EQ(ask(probe), nlohmann::json::array({"kay\xEF\xBF\xBDt " + ourName()}));
    EXPECT_EQ(probe.errorOutput(), "");
    clients_.clear();
    removeTree(directory);
}

TEST_P(AgainstServer, AClientDeclaringAnotherProcessIsDroppedOnceThatPidNoLongerRunsIt) {
    // A client may declare any process as its own. Once that process ends,
    // or runs another program, or its pid is another process's, the
    // declaration names nothing that checks out while the client stays
    // connected: the next answer leaves the client out.
    enum class Change { ends, execsAnotherProgram, endsAndItsPidIsTakenAgain };
    for (const Change change : {Change::ends, Change::execsAnotherProgram, Change::endsAndItsPidIsTakenAgain}) {
        SCOPED_TRACE(static_cast<int>(change));
        auto bystander = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/bash", "-c", "read line; exec /bin/sleep 600"}, std::vector<std::string>{},
            ChildProcess::Options{false, true, false, {}});
        const pid_t declared = bystander->pid();
        const std::string pid = std::to_string(declared);
        record("mic", {"PULSE_PROP=application.process.id=" + pid + " application.process.binary=bash"});
        ASSERT_TRUE(settled(pid, 1, false));
        ProbeProcess probe(probeEnvironment());
        EXPECT_EQ(ask(probe), nlohmann::json::array({"bash " + ourName()}));
        pid_t successor = -1;
        switch (change) {
            case Change::ends: bystander.reset(); break;
            case Change::execsAnotherProgram:
                ASSERT_TRUE(bystander->write("\n"));
                ASSERT_TRUE(waitUntil([&] {
                    std::error_code error;
                    return std::filesystem::read_symlink("/proc/" + pid + "/exe", error).filename() == "sleep";
                }));
                break;
            case Change::endsAndItsPidIsTakenAgain:
                ASSERT_EQ(geteuid(), 0u) << "choosing a pid needs root, as CI runs the tests";
                bystander.reset();
                successor = spawnAt(declared, {"/bin/sleep", "600"});
                ASSERT_EQ(successor, declared) << "the pid was taken by another process meanwhile";
                break;
        }
        EXPECT_EQ(ask(probe), nlohmann::json::array()) << "the declaration names nothing that checks out";
        EXPECT_EQ(probe.errorOutput(), "");
        if (successor > 0) {
            ::kill(successor, SIGKILL);
            ::waitpid(successor, nullptr, 0);
        }
        clients_.clear();
        ASSERT_TRUE(settled(pid, 0, false));
    }
}

// Descriptors the process holds now; -1 when it cannot be told.
long openDescriptors(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

TEST_P(AgainstServer, DescriptorsStayFlatOverManyShortLivedRecordersUnderALowLimit) {
    // A host runs the probe for days while recorders come and go (a status
    // bar's pactl every second): what the probe holds must follow what is
    // alive. Under a soft limit of 256, 300 recorders seen once each, with
    // their shells, would have used up every descriptor were each kept; the
    // answers after them must still name parents and find a sandboxed
    // recorder, which take opening /proc.
    ASSERT_TRUE(runCommand({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"}, {}))
        << "no pid namespace could be made (unshare needs CAP_SYS_ADMIN; CI runs as root)";
    ProbeProcess probe(probeEnvironment(), {}, {{"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\""}, {}});
    EXPECT_EQ(ask(probe), nlohmann::json::array());
    const long atStart = openDescriptors(probe.pid());
    ASSERT_GT(atStart, 0);
    // Each recorder under a shell that waits for it, so its parent is a
    // process of its own that ends with it; the shell tries again when a
    // server busy with many connections at once refuses one.
    const auto recorderUnderBash = [&] {
        ChildProcess::Options options;
        options.ownProcessGroup = true;
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/bash", "-c", "until /usr/bin/parecord -d mic /dev/null; do sleep 0.1; done"},
            server_->clientEnvironment(), options);
    };
    const auto running = [&](std::size_t count) {
        return waitUntil([&] {
            const nlohmann::json outputs = server_->sourceOutputs();
            if (!outputs.is_array() || outputs.size() != count) return false;
            for (const auto& output : outputs)
                if (output.value("corked", true)) return false;
            return true;
        });
    };
    constexpr int kBatches = 15, kPerBatch = 20;  // more processes in one answer than handles under this limit
    long most = atStart;
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<std::unique_ptr<ChildProcess>> recorders;
        for (int i = 0; i < kPerBatch; ++i) recorders.push_back(recorderUnderBash());
        ASSERT_TRUE(running(kPerBatch)) << "batch " << batch << ": " << server_->sourceOutputs().size() << " running";
        EXPECT_EQ(ask(probe), nlohmann::json(std::vector<std::string>(kPerBatch, "pacat bash"))) << "batch " << batch;
        most = std::max(most, openDescriptors(probe.pid()));
        recorders.clear();
        ASSERT_TRUE(running(0)) << "batch " << batch;
        EXPECT_EQ(ask(probe), nlohmann::json::array()) << "batch " << batch;
        most = std::max(most, openDescriptors(probe.pid()));
    }
    const long atEnd = openDescriptors(probe.pid());
    std::printf("descriptors: %ld at start, %ld at most, %ld after %d recorders\n", atStart, most, atEnd,
                kBatches * kPerBatch);
    // An eighth of the limit for process handles, beyond what the probe
    // holds anyway; once they are all gone, none.
    EXPECT_LE(most, atStart + 256 / 8);
    EXPECT_LE(atEnd, atStart + 2) << "held for processes that ended";

    const auto underBash = recorderUnderBash();
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    ChildProcess sandbox(
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/usr/bin/parecord", "-d", "mic", "/dev/null"},
        server_->clientEnvironment(), options);
    ASSERT_TRUE(running(2)) << server_->sourceOutputs().dump();
    EXPECT_EQ(sorted(ask(probe)), (std::vector<std::string>{"pacat bash", "pacat unshare"}));
    EXPECT_EQ(probe.errorOutput(), "");
}

// The layer itself, in this process: no server, no libpulse context.
TEST_P(AgainstServer, WithNoServerToReachNoContextIsMadeAndAServerThatAppearsIsSeen) {
    for (const std::string& variable : probeEnvironment()) putenv(strdup(variable.c_str()));
    server_->kill();
    // A killed server leaves its socket behind; gone, nothing says a server is there.
    std::filesystem::remove(server_->directory() + "/native");
    const long before = pulseContextsMade();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mikrofonuKullananlar(), std::vector<std::string>{}) << "request " << i;
    EXPECT_EQ(pulseContextsMade(), before) << "a context was made with no server to reach";

    ASSERT_TRUE(server_->start()) << server_->log();
    ChildProcess& recorder = record();
    ASSERT_TRUE(settled(recorder.pid(), 1, false));
    EXPECT_EQ(mikrofonuKullananlar(), std::vector<std::string>{"pacat " + ourName()}) << "the next request sees it";
}

TEST_P(AgainstServer, AServerThatAppearsAtTheSocketPulseServerNamesIsSeenByTheNextRequest) {
    // The socket's folder is none of the other places the probe looks at
    // (its home and runtime directory are elsewhere): only watching what
    // the server string names tells the probe that a server is there now.
    server_->kill();
    clients_.clear();
    std::filesystem::remove(server_->directory() + "/native");
    const std::string elsewhere = makeTempDirectory();
    ProbeProcess probe({"PATH=/usr/bin:/bin", "HOME=" + elsewhere, "XDG_RUNTIME_DIR=" + elsewhere,
                        "PULSE_SERVER=unix:" + server_->directory() + "/native"});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(probe), nlohmann::json::array()) << "no server, request " << i;

    ASSERT_TRUE(server_->start()) << server_->log();
    ASSERT_TRUE(settled(record().pid(), 1, false));
    EXPECT_EQ(ask(probe), nlohmann::json::array({"pacat " + ourName()})) << "the next request sees it";
    EXPECT_EQ(probe.errorOutput(), "");
    removeTree(elsewhere);
}

// The layer itself, in this process: the object model and ownership.
TEST_P(AgainstServer, TheLayerHandsOutSoundObjectsAndLeaksNothing) {
    for (const std::string& variable : probeEnvironment()) putenv(strdup(variable.c_str()));
    const long before = cfLiveObjectCount();
    ChildProcess& recorder = record("mic", {"PULSE_PROP=application.id=org.example.Recorder"});
    ASSERT_TRUE(settled(recorder.pid(), 1, false));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mikrofonuKullananlar(), std::vector<std::string>{"org.example.Recorder pacat " + ourName()});
    EXPECT_EQ(cfLiveObjectCount(), before);

    const AudioObjectPropertyAddress list{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size), noErr);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data()), noErr);
    const std::set<AudioObjectID> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_EQ(distinct.count(kAudioObjectUnknown), 0u);
    EXPECT_EQ(distinct.count(kAudioObjectSystemObject), 0u);

    AudioObjectID recorderObject = kAudioObjectUnknown;
    for (AudioObjectID id : ids) {
        pid_t pid = 0;
        ASSERT_TRUE(ozellik(id, kAudioProcessPropertyPID, pid));
        if (pid == recorder.pid()) recorderObject = id;
    }
    ASSERT_NE(recorderObject, kAudioObjectUnknown);
    UInt32 running = 0;
    EXPECT_TRUE(ozellik(recorderObject, kAudioProcessPropertyIsRunningInput, running));
    EXPECT_EQ(running, 1u);

    // Reads the layer must refuse, with the status the scripted layer uses too.
    expectEachRefused(recorderObject, *std::max_element(ids.begin(), ids.end()) + 1000);
    EXPECT_EQ(cfLiveObjectCount(), before);

    // A fresh list without the recorder: its id no longer answers.
    recorder.stop();
    ASSERT_TRUE(waitUntil([&] { return server_->sourceOutputs() == nlohmann::json::array(); }));
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size), noErr);
    pid_t pid = 0;
    EXPECT_FALSE(ozellik(recorderObject, kAudioProcessPropertyPID, pid));
    EXPECT_EQ(mikrofonuKullananlar(), std::vector<std::string>{});
    EXPECT_EQ(cfLiveObjectCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Servers, AgainstServer, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const ::testing::TestParamInfo<Kind>& info) { return AudioServer::name(info.param); });

}  // namespace
