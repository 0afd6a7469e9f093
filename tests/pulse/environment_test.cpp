// The built probe in environments that would make libpulse block or write
// to standard error on its own: a remote-login session whose X server is
// stopped or refuses us, client files that are FIFOs, no descriptors left.
// The audio layer must answer within its budget and say nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pulse/audio_server.h"
#include "support/probe_process.h"
#include "x11/x_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = AudioServer::Kind;

// The documented budgets: 400 ms for the audio server, 500 ms for the X
// server, per request; plus what a loaded two-core machine adds to starting
// a wait and being scheduled again after it.
constexpr auto kAudioBudget = 400ms;
constexpr auto kWindowBudget = 500ms;
constexpr auto kLoadMargin = 300ms;

const std::string kRemoteLogin = "SSH_CONNECTION=192.0.2.1 50000 192.0.2.2 22";

std::vector<std::string> with(std::vector<std::string> environment, const std::vector<std::string>& extra) {
    for (const std::string& entry : extra) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& old) { return old.rfind(name, 0) == 0; });
        environment.push_back(entry);
    }
    return environment;
}

// True once the process waits in a read of its standard input: started,
// libraries loaded, nothing asked yet. Timing starts there, so the budget
// covers the request and not the start of a process on a loaded machine.
bool waitsForInput(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, descriptor;
    file >> number >> descriptor;
    return number == "0" && descriptor == "0x0";
}

// Asks `requests` times; each answer must come within the budget. Prints
// the times measured.
void expectPromptAnswers(ProbeProcess& probe, std::chrono::milliseconds budget, int requests,
                         const nlohmann::json& etkin = nlohmann::json::array()) {
    ASSERT_TRUE(waitUntil([&] { return waitsForInput(probe.pid()); }, 20s)) << "the probe never read its input";
    for (int i = 0; i < requests; ++i) {
        const auto begin = Clock::now();
        const auto line = probe.ask(budget);
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        std::printf("request %d %s %.1f ms (budget %lld ms)\n", i, line ? "answered in" : "unanswered after", took,
                    static_cast<long long>(budget.count()));
        ASSERT_TRUE(line) << "request " << i << " had no answer within " << budget.count() << " ms";
        EXPECT_EQ(parseReport(*line)["etkin"], etkin) << "request " << i;
    }
}

void expectQuietExit(ProbeProcess& probe) {
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

// An authority file with one cookie for any host and display.
void writeAuthority(const std::string& path, const std::string& key) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const auto field = [&](const std::string& bytes) {
        file.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 0xFF));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    file.put('\xff').put('\xff');  // FamilyWild
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(key);
}

class RemoteLogin : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = makeTempDirectory(); }
    void TearDown() override { removeTree(runtime_); }
    std::string runtime_;
};

TEST_F(RemoteLogin, AStoppedOrRefusingXServerDelaysNoAnswerBeyondTheBudgetsAndLeavesStandardErrorEmpty) {
    // With SSH_CONNECTION set, libpulse would read its settings from the X
    // root window through a connection with no time limit, and libxcb
    // writes a server's refusal to standard error; only the window layer
    // may talk to the X server, with its own bounded wait, and it keeps a
    // refusal to itself.
    struct Case {
        const char* name;
        bool stopped;
        bool refuses;  // the server wants a cookie the probe does not have
    };
    const Case cases[] = {
        {"a stopped X server", true, false},
        {"an X server that refuses us", false, true},
    };
    const std::string authority = runtime_ + "/authority";
    writeAuthority(authority, "0123456789abcdef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XServer server(c.refuses ? authority : std::string());
        ASSERT_TRUE(server.started());
        if (c.stopped) server.pause();
        std::vector<std::string> extra{kRemoteLogin};
        if (c.refuses) extra.push_back("XAUTHORITY=" + runtime_ + "/no-authority");
        ProbeProcess probe(with(probeEnvironment(runtime_, server.display()), extra));
        expectPromptAnswers(probe, kAudioBudget + kWindowBudget + kLoadMargin, 3);
        if (c.stopped) server.resume();
        expectQuietExit(probe);
    }
}

TEST_F(RemoteLogin, AnXServerThatRefusesUsAtTheDescriptorLimitLeavesStandardErrorTheHostsAndEmpty) {
    // Every limit from none free for the X connection to a few beyond: one
    // of them leaves a descriptor for the socket and none for keeping
    // libxcb's refusal off the host's stderr. Whatever the limit, nothing
    // reaches that stderr and descriptor 2 is still the host's.
    const std::string authority = runtime_ + "/authority";
    writeAuthority(authority, "0123456789abcdef");
    XServer server(authority);
    ASSERT_TRUE(server.started());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime takes a descriptor of its own to make a
    // thread; at 4 it has none, the thread is refused, and libstdc++'s path
    // for a refused thread trips the undefined-behaviour checker's vptr
    // test. The probe copes with a refused thread (the plain run shows it).
    constexpr int kLowestLimit = 5;
#else
    constexpr int kLowestLimit = 4;
#endif
    for (int limit = kLowestLimit; limit <= 12; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        ChildProcess::Options options;
        options.pipeInput = true;
        options.pipeOutput = true;
        const std::string errors = runtime_ + "/errors-" + std::to_string(limit);
        options.errorFile = errors;
        ChildProcess probe(
            {"/bin/sh", "-c",
             "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + std::to_string(limit) + " && exec \"$0\"",
             probeBinary()},
            with(probeEnvironment(runtime_, server.display()),
                 {kRemoteLogin, "XAUTHORITY=" + runtime_ + "/no-authority"}),
            options);
        ASSERT_TRUE(waitUntil([&] { return waitsForInput(probe.pid()); }, 20s)) << "the probe never read its input";
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(probe.write("\n"));
            const auto line = probe.readLine(kAudioBudget + kWindowBudget + kLoadMargin);
            ASSERT_TRUE(line) << "request " << i;
            EXPECT_EQ(parseReport(*line)["titles"], nlohmann::json::array());
        }
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(probe.pid()) + "/fd/2", error).string(),
                  errors);
        probe.closeInput();
        EXPECT_TRUE(probe.waitExit(10s));
        std::ifstream file(errors);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
    }
}

TEST_F(RemoteLogin, NoDescriptorsLeftAtStartLeavesStandardErrorEmpty) {
    // Four descriptors (any inherited beyond the standard three closed):
    // the three standard ones and one for loading libraries; libpulse cannot make its loop's wake-up pipe and says so,
    // unless its log is silenced before the loop is made.
    ChildProcess::Options options;
    options.pipeInput = true;
    options.pipeOutput = true;
    const std::string errors = runtime_ + "/errors";
    options.errorFile = errors;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own: the
    // undefined-behaviour checker tests whether memory is readable through
    // a pipe the first time it checks a class with virtual functions, and
    // without one it reports the object as having no valid type. With one
    // more libpulse makes its pipe, so there the run shows only that the
    // probe answers and stays quiet when descriptors run out; the plain run
    // shows the refused pipe.
    const std::string limit = "5";
#else
    const std::string limit = "4";
#endif
    ChildProcess probe(
        {"/bin/sh", "-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + limit + " && exec \"$0\"",
         probeBinary()},
        isolatedEnvironment(runtime_), options);
    ASSERT_TRUE(waitUntil([&] { return waitsForInput(probe.pid()); }, 20s)) << "the probe never read its input";
    ASSERT_TRUE(probe.write("\n"));
    const auto line = probe.readLine(kAudioBudget + kLoadMargin);
    ASSERT_TRUE(line);
    EXPECT_EQ(parseReport(*line)["etkin"], nlohmann::json::array());
    probe.closeInput();
    const auto status = probe.waitExit(10s);
    ASSERT_TRUE(status);
    std::ifstream file(errors);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
}

std::string ourName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// A private server with one recorder on its microphone, running.
class ServerWithRecorder {
public:
    ServerWithRecorder() : server_(Kind::PulseAudio) {
        if (!server_.start()) return;
        recorder_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"}, server_.clientEnvironment());
        ready_ = waitUntil([&] {
            const nlohmann::json outputs = server_.sourceOutputs();
            return outputs.is_array() && outputs.size() == 1 && !outputs[0].value("corked", true);
        });
    }
    bool ready() const { return ready_; }
    AudioServer& server() { return server_; }
    std::string socket() const { return server_.directory() + "/native"; }
    nlohmann::json expected() const { return nlohmann::json::array({"pacat " + ourName()}); }

private:
    AudioServer server_;
    std::unique_ptr<ChildProcess> recorder_;
    bool ready_ = false;
};

TEST_F(RemoteLogin, AStoppedXServerHoldsUpNoConnectionThatReachesTheAudioServer) {
    // Here a context is made (the other remote-login cases name no server):
    // libpulse would read the X root window while making it, with no time
    // limit, unless SSH_CONNECTION is out of its sight then.
    ServerWithRecorder audio;
    ASSERT_TRUE(audio.ready()) << audio.server().log();
    XServer server;
    ASSERT_TRUE(server.started());
    server.pause();
    ProbeProcess probe(with(audio.server().clientEnvironment(), {"DISPLAY=" + server.display(), kRemoteLogin}));
    expectPromptAnswers(probe, kAudioBudget + kWindowBudget + kLoadMargin, 3, audio.expected());
    server.resume();
    expectQuietExit(probe);
}

// A server named by a host, with a resolver that never answers: the probe
// runs in a mount namespace of its own whose resolv.conf names a local UDP
// socket that reads nothing. libpulse would resolve the name on a thread of
// its own for as long as the resolver takes, and join it on disconnect.
class NamedServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "a mount namespace and port 53 need root, as CI runs the tests";
        directory_ = makeTempDirectory();
        silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.77", &address.sin_addr), 1);
        ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "the silent resolver's address is taken";
        std::ofstream(directory_ + "/resolv.conf") << "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n";
    }
    void TearDown() override {
        if (silent_ >= 0) ::close(silent_);
        removeTree(directory_);
    }

    // Three requests, each answered within the budget, then an exit as prompt.
    void expectPrompt(const std::vector<std::string>& environment, const nlohmann::json& etkin) {
        ChildProcess::Options options;
        options.pipeInput = true;
        options.pipeOutput = true;
        const std::string errors = directory_ + "/errors";
        options.errorFile = errors;
        ChildProcess probe(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", directory_ + "/resolv.conf", probeBinary()},
            environment, options);
        ASSERT_TRUE(waitUntil([&] { return waitsForInput(probe.pid()); }, 20s)) << "the probe never read its input";
        for (int i = 0; i < 3; ++i) {
            const auto begin = Clock::now();
            ASSERT_TRUE(probe.write("\n"));
            const auto line = probe.readLine(kAudioBudget + kLoadMargin);
            const auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            std::printf("request %d %s %.1f ms\n", i, line ? "answered in" : "unanswered after", took);
            ASSERT_TRUE(line) << "request " << i;
            EXPECT_EQ(parseReport(*line)["etkin"], etkin) << "request " << i;
        }
        const auto begin = Clock::now();
        probe.closeInput();
        const auto status = probe.waitExit(kAudioBudget + kLoadMargin);
        std::printf("exit after %.1f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        EXPECT_EQ(status, std::optional<int>(0)) << "no prompt exit at the end of input";
        std::ifstream file(errors);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "");
    }

    std::string directory_;
    int silent_ = -1;
};

TEST_F(NamedServer, IsNeverResolvedOnTheWayToAnswers) {
    ServerWithRecorder audio;
    ASSERT_TRUE(audio.ready()) << audio.server().log();
    const std::string home = directory_ + "/home";
    std::filesystem::create_directories(home + "/.config/pulse");
    std::string selfIncluding;
    for (int i = 0; i < 5; ++i) selfIncluding += ".include client.conf\n";
    std::ofstream(home + "/.config/pulse/client.conf")
        << selfIncluding << "default-server = audio-host.example unix:" << audio.socket() << "\n";
    const std::string lonely = directory_ + "/lonely";
    std::filesystem::create_directories(lonely + "/.config/pulse");
    std::ofstream(lonely + "/.config/pulse/client.conf") << selfIncluding << "default-server = audio-host.example\n";
    const std::vector<std::string> base{"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + directory_};
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        nlohmann::json etkin;
    };
    const Case cases[] = {
        {"only a host", with(base, {"PULSE_SERVER=audio-host.example"}), nlohmann::json::array()},
        {"a host, then the socket", with(base, {"PULSE_SERVER=tcp:audio-host.example:4713 unix:" + audio.socket()}),
         audio.expected()},
        {"a client.conf that includes itself, naming a host and the socket", with(base, {"HOME=" + home}),
         audio.expected()},
        // No context is ever made here: each request asks where the server is.
        {"a client.conf that includes itself, naming only a host", with(base, {"HOME=" + lonely}),
         nlohmann::json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectPrompt(c.environment, c.etkin);
    }
}

// Client files that are FIFOs, with no server and with a server that has a
// recorder to see: libpulse would block opening or reading any of them.
class ClientFiles : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        server_ = std::make_unique<AudioServer>(GetParam());
        ASSERT_TRUE(server_->start()) << server_->log();
        home_ = makeTempDirectory();
    }
    void TearDown() override {
        recorder_.reset();
        server_.reset();
        removeTree(home_);
    }

    // "fifo:" makes a FIFO, anything else a file with that text.
    void put(const std::string& relative, const std::string& contents) {
        const std::filesystem::path path = std::filesystem::path(home_) / relative;
        std::filesystem::create_directories(path.parent_path());
        if (contents == "fifo:")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        else
            std::ofstream(path) << contents;
    }

    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<ChildProcess> recorder_;
    std::string home_;
};

TEST_P(ClientFiles, AFifoInPlaceOfASettingsFileOrCookieHoldsNothingUp) {
    recorder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"},
                                               server_->clientEnvironment());
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json outputs = server_->sourceOutputs();
        return outputs.is_array() && outputs.size() == 1 && !outputs[0].value("corked", true);
    }));
    const std::string recorder = "pacat " + std::filesystem::read_symlink("/proc/self/exe").filename().string();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // under the probe's home
        std::vector<std::string> environment;                    // relative paths are under its home
    };
    const Case cases[] = {
        {"client.conf", {{".config/pulse/client.conf", "fifo:"}}, {}},
        {"the old client.conf", {{".pulse/client.conf", "fifo:"}}, {}},
        {"PULSE_CLIENTCONFIG", {{"named.conf", "fifo:"}}, {"PULSE_CLIENTCONFIG=named.conf"}},
        {"a drop-in", {{".config/pulse/client.conf", "\n"}, {".config/pulse/client.conf.d/a.conf", "fifo:"}}, {}},
        {"an included file", {{".config/pulse/client.conf", ".include pipe\n"}, {".config/pulse/pipe", "fifo:"}}, {}},
        {"the cookie", {{".config/pulse/cookie", "fifo:"}}, {}},
        {"PULSE_COOKIE", {{"cookie-pipe", "fifo:"}}, {"PULSE_COOKIE=cookie-pipe"}},
        {"client.conf's cookie-file",
         {{".config/pulse/client.conf", "cookie-file = pipe\n"}, {".config/pulse/pipe", "fifo:"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(home_);
        home_ = makeTempDirectory();
        for (const auto& [path, contents] : c.files) put(path, contents);
        std::vector<std::string> extra{"HOME=" + home_};
        for (const std::string& entry : c.environment) {
            const std::size_t equals = entry.find('=');
            extra.push_back(entry.substr(0, equals + 1) + home_ + "/" + entry.substr(equals + 1));
        }
        {
            SCOPED_TRACE("no server");
            ProbeProcess probe(with(isolatedEnvironment(home_), extra));
            expectPromptAnswers(probe, kAudioBudget + kLoadMargin, 2);
            expectQuietExit(probe);
        }
        {
            SCOPED_TRACE("a server with a recorder");
            ProbeProcess probe(with(server_->clientEnvironment(), extra));
            expectPromptAnswers(probe, kAudioBudget + kLoadMargin, 2, nlohmann::json::array({recorder}));
            expectQuietExit(probe);
        }
    }
}

TEST_P(ClientFiles, TheServerNamedInClientConfIsStillFollowed) {
    // The settings reach libpulse as a copy; the server address in them
    // must survive the copying.
    recorder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"},
                                               server_->clientEnvironment());
    ASSERT_TRUE(waitUntil([&] {
        const nlohmann::json outputs = server_->sourceOutputs();
        return outputs.is_array() && outputs.size() == 1 && !outputs[0].value("corked", true);
    }));
    put(".config/pulse/client.conf", "default-server = unix:" + server_->directory() + "/native\n");
    const std::string runtime = makeTempDirectory();
    ProbeProcess probe({"PATH=/usr/bin:/bin", "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime});
    const auto line = probe.ask(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(parseReport(*line)["etkin"].size(), 1u);
    expectQuietExit(probe);
    removeTree(runtime);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientFiles, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const ::testing::TestParamInfo<Kind>& info) { return AudioServer::name(info.param); });

}  // namespace
