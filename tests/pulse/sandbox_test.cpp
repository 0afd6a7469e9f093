// The built probe inside a sandbox of its own (unshare -p, bubblewrap with
// --unshare-pid, a Flatpak-like bubblewrap that binds only the server's
// socket) and on the host, against private servers with real recorders on
// the host or in sandboxes. Inside its own pid namespace the probe cannot
// look up the pids the server's clients declare; it must still report
// every recorder, from the declarations, without a parent.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "pulse/audio_server.h"
#include "support/probe_process.h"

namespace {

using namespace std::chrono_literals;
using Kind = AudioServer::Kind;

// The name the probe gives the parent of recorders started here.
std::string ourName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

const std::vector<std::string> kUnsharePid{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
const std::vector<std::string> kBubblewrap{"/usr/bin/bwrap", "--unshare-pid", "--dev-bind",       "/", "/",
                                           "--proc",         "/proc",         "--die-with-parent"};

// As Flatpak runs an app: the root read-only, a private /run and /tmp, the
// server's socket bound alone at /run/flatpak/pulse/native and named by
// PULSE_SERVER, the server's own folder out of sight.
std::vector<std::string> flatpakLike(const AudioServer& server) {
    std::vector<std::string> argv = flatpakLikeSandbox(false);
    argv.insert(argv.end(), {"--tmpfs", server.directory(), "--bind", server.directory() + "/native",
                             "/run/flatpak/pulse/native", "--setenv", "PULSE_SERVER", "unix:/run/flatpak/pulse/native",
                             "--setenv", "XDG_RUNTIME_DIR", "/run/flatpak"});
    return argv;
}

enum class Launcher { none, unsharePid, bubblewrap, flatpakLike };

struct Situation {
    const char* name;
    Launcher probe;
    Launcher recorder;
    std::vector<std::string> recorderEnvironment;
    // The expected "etkin", with "@" for this test binary's name.
    std::vector<std::string> expected;
};

const Situation kSituations[] = {
    // The present verification: the host sees the recorder and its parent.
    {"Host", Launcher::none, Launcher::none, {}, {"pacat @"}},
    {"HostWithApplicationId",
     Launcher::none,
     Launcher::none,
     {"PULSE_PROP=application.id=org.example.Recorder"},
     {"org.example.Recorder pacat @"}},
    // The probe in a pid namespace of its own: declarations, no parent.
    {"ProbeUnderUnsharePid", Launcher::unsharePid, Launcher::none, {}, {"pacat"}},
    {"ProbeInBubblewrap", Launcher::bubblewrap, Launcher::none, {}, {"pacat"}},
    {"ProbeInBubblewrapWithApplicationId",
     Launcher::bubblewrap,
     Launcher::none,
     {"PULSE_PROP=application.id=org.example.Recorder"},
     {"org.example.Recorder pacat"}},
    {"ProbeInAFlatpakLikeSandbox", Launcher::flatpakLike, Launcher::none, {}, {"pacat"}},
    // Probe and recorder each in a sandbox of its own.
    {"ProbeAndRecorderInBubblewrap", Launcher::bubblewrap, Launcher::bubblewrap, {}, {"pacat"}},
    // The other direction, kept: the host names a sandboxed recorder.
    {"HostSeesARecorderUnderUnsharePid", Launcher::none, Launcher::unsharePid, {}, {"pacat unshare"}},
    {"HostSeesARecorderInBubblewrap", Launcher::none, Launcher::bubblewrap, {}, {"pacat bwrap"}},
};

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

class InSandbox : public ::testing::TestWithParam<std::tuple<Kind, Situation>> {
protected:
    void SetUp() override {
        const Kind kind = std::get<0>(GetParam());
        // CI installs every server and bubblewrap, and runs as root: a
        // missing one, or no right to make a pid namespace, fails.
        ASSERT_TRUE(AudioServer::available(kind)) << AudioServer::name(kind) << " is not installed";
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/bwrap")) << "bubblewrap is not installed (.ci/packages)";
        ASSERT_TRUE(runCommand({"/usr/bin/unshare", "--pid", "--fork", "/bin/true"}, {}))
            << "no pid namespace could be made (unshare needs CAP_SYS_ADMIN; CI runs as root)";
        server_ = std::make_unique<AudioServer>(kind);
        ASSERT_TRUE(server_->start()) << "the private " << AudioServer::name(kind) << " server did not start:\n"
                                      << server_->log();
    }

    void TearDown() override {
        recorder_.reset();
        server_.reset();
    }

    std::vector<std::string> launcher(Launcher which) const {
        switch (which) {
            case Launcher::none: return {};
            case Launcher::unsharePid: return kUnsharePid;
            case Launcher::bubblewrap: return kBubblewrap;
            case Launcher::flatpakLike: return flatpakLike(*server_);
        }
        return {};
    }

    // Exactly one running recording, whoever declared what.
    ::testing::AssertionResult oneRecordingRuns() {
        nlohmann::json last;
        if (waitUntil([&] {
                last = server_->sourceOutputs();
                return last.is_array() && last.size() == 1 && last[0].value("corked", true) == false;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never one running recording: " << last.dump();
    }

    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<ChildProcess> recorder_;
};

TEST_P(InSandbox, EveryRecorderIsReportedAndOnlyTheHostNamesParents) {
    const Situation& situation = std::get<1>(GetParam());
    std::vector<std::string> argv = launcher(situation.recorder);
    for (const char* word : {"/usr/bin/parecord", "-d", "mic", "/dev/null"}) argv.push_back(word);
    std::vector<std::string> environment = server_->clientEnvironment();
    environment.insert(environment.end(), situation.recorderEnvironment.begin(), situation.recorderEnvironment.end());
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    recorder_ = std::make_unique<ChildProcess>(argv, environment, options);
    ASSERT_TRUE(oneRecordingRuns());

    nlohmann::json expected = nlohmann::json::array();
    for (std::string entry : situation.expected) {
        if (const auto at = entry.find('@'); at != std::string::npos) entry.replace(at, 1, ourName());
        expected.push_back(entry);
    }
    ProbeProcess probe(server_->clientEnvironment(), {}, {launcher(situation.probe), ""});
    // The first answer waits for the sandbox to start as well; the next one
    // is held to the request budget (400 ms, plus 300 ms for a loaded
    // two-core machine).
    const auto first = probe.ask(5s);
    ASSERT_TRUE(first) << "no answer";
    EXPECT_EQ(parseReport(*first)["etkin"], expected) << *first;
    const auto start = std::chrono::steady_clock::now();
    const auto second = probe.ask(700ms);
    ASSERT_TRUE(second) << "no answer within the budget";
    std::printf("second answer after %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(parseReport(*second)["etkin"], expected) << *second;

    // The recorder ends: the next answer lists nobody.
    recorder_.reset();
    ASSERT_TRUE(waitUntil([&] { return server_->sourceOutputs() == nlohmann::json::array(); }));
    const auto after = probe.ask(700ms);
    ASSERT_TRUE(after) << "no answer within the budget";
    EXPECT_EQ(parseReport(*after)["etkin"], nlohmann::json::array()) << *after;

    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, InSandbox,
                         ::testing::Combine(::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                                            ::testing::ValuesIn(kSituations)),
                         [](const auto& info) {
                             return std::string(AudioServer::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
