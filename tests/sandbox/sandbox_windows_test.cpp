// The built probe in a Flatpak-like bubblewrap (its own pid and network
// namespaces, the root read-only, a private /tmp and /run), given only what
// Flatpak's finish-args would give it: the X server's socket bound as
// /tmp/.X11-unix/X99 with a cookie entry for display 99, and the session
// bus through xdg-dbus-proxy with or without --talk for the GNOME
// extension's name (a stand-in owns it here). Without the network namespace
// the X server's abstract socket would do; with it, only the bound one can.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>

#include "support/commands.h"
#include "support/probe_process.h"
#include "x11/x_session.h"

namespace {

using namespace std::chrono_literals;

const std::string kCookie = "00112233445566778899aabbccddeeff";

// An Xauthority file with one MIT-MAGIC-COOKIE-1 entry.
void writeAuthority(const std::string& path, std::uint16_t family, const std::string& address,
                    const std::string& number) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const auto field = [&](const std::string& bytes) {
        file.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 0xFF));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    std::string key;
    for (std::size_t i = 0; i < kCookie.size(); i += 2)
        key += static_cast<char>(std::stoi(kCookie.substr(i, 2), nullptr, 16));
    file.put(static_cast<char>(family >> 8)).put(static_cast<char>(family & 0xFF));
    field(address);
    field(number);
    field("MIT-MAGIC-COOKIE-1");
    field(key);
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string writeHostAuthority(const std::string& directory) {
    // The server reads it before its number is known: any host, any display.
    const std::string path = directory + "/host-authority";
    writeAuthority(path, 0xFFFF, "", "");
    return path;
}

enum class Bus { none, direct, proxyWithTalk, proxyWithoutTalk };

// Whether this xdg-dbus-proxy passes a pipelined SASL handshake on (0.1.6
// and later). sd-bus, which the probe's GNOME layer uses, sends AUTH, DATA,
// NEGOTIATE_UNIX_FD and BEGIN in one write; an older proxy then takes the
// bus's late auth replies for a message header and drops the connection,
// whatever the grant, and the probe reads X11.
// Debian's proxy, unless PROBE_TEST_DBUS_PROXY names another build of it
// (to run the grant row against a newer one by hand).
std::string proxyProgram() {
    const char* other = std::getenv("PROBE_TEST_DBUS_PROXY");
    return other && *other ? other : "/usr/bin/xdg-dbus-proxy";
}

bool proxyTakesPipelinedAuth() {
    const auto text = runCommand({proxyProgram(), "--version"}, {"PATH=/usr/bin:/bin"});
    if (!text) return false;
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(text->c_str(), "xdg-dbus-proxy %u.%u.%u", &major, &minor, &micro) != 3) return false;
    return std::tie(major, minor, micro) >= std::make_tuple(0u, 1u, 6u);
}

struct Situation {
    const char* name;
    bool sandboxed;
    Bus bus;
    std::vector<std::string> titles;
};

const Situation kSituations[] = {
    // The stand-in is seen at all: on the host, straight on the bus.
    {"HostOnTheBus", false, Bus::direct, {"Behind The Proxy"}},
    // --socket=x11 alone: the X windows through the bound socket.
    {"X11ThroughABoundSocket", true, Bus::none, {"Sandbox Editor"}},
    // --talk-name=io.github.probe.WindowList1: the extension's list (X11's
    // behind a proxy older than 0.1.6, below).
    {"BusFilterWithTheGrant", true, Bus::proxyWithTalk, {"Behind The Proxy"}},
    // No grant: the name does not exist behind the filter; X11 answers.
    {"BusFilterWithoutTheGrant", true, Bus::proxyWithoutTalk, {"Sandbox Editor"}},
};

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

class WindowsInSandbox : public ::testing::TestWithParam<Situation> {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy", "/usr/bin/dbus-daemon"})
            ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not installed (.ci/packages)";
        directory_ = makeTempDirectory();
        server_ = std::make_unique<XServer>(writeHostAuthority(directory_));
        ASSERT_TRUE(server_->started()) << "Xvfb did not start";
        // The fixture's own checks of the manager connect from here.
        ::setenv("XAUTHORITY", server_->authority().c_str(), 1);
        manager_ = std::make_unique<WindowManager>(*server_);
        ASSERT_TRUE(manager_->started()) << "openbox did not start";
        windows_ = std::make_unique<TestWindows>(*server_,
                                                 std::vector<std::string>{"net_wm_name=" + hex("Sandbox Editor") +
                                                                          " class=" + classBytes("editor", "Editor")});
        ASSERT_TRUE(windows_->ready());
        // Flatpak's copy of the cookie names the display the sandbox sees.
        sandboxAuthority_ = directory_ + "/sandbox-authority";
        writeAuthority(sandboxAuthority_, 256 /* FamilyLocal */, hostName(), "99");
    }

    void TearDown() override {
        proxy_.reset();
        owner_.reset();
        bus_.reset();
        windows_.reset();
        manager_.reset();
        server_.reset();
        ::unsetenv("XAUTHORITY");
        if (!directory_.empty()) removeTree(directory_);
    }

    // A private session bus with the stand-in owning the extension's name.
    void startBus() {
        busAddress_ = "unix:path=" + directory_ + "/bus";
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--address=" + busAddress_, "--nofork",
                                     "--nopidfile"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + directory_},
            ChildProcess::Options{true, false, false, {}});
        ASSERT_TRUE(waitUntil([&] { return ::access((directory_ + "/bus").c_str(), F_OK) == 0; }));
        owner_ = std::make_unique<ChildProcess>(std::vector<std::string>{WINDOW_LIST_STAND_IN, "one"},
                                                std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + busAddress_},
                                                ChildProcess::Options{true, false, true, {}});
        ASSERT_EQ(owner_->readLine(10s), std::optional<std::string>("ready"));
    }

    // xdg-dbus-proxy as Flatpak runs it: --filter, and --talk when granted.
    void startProxy(bool talk) {
        proxySocket_ = directory_ + "/proxy-bus";
        std::vector<std::string> argv{proxyProgram(), busAddress_, proxySocket_, "--filter"};
        if (talk) argv.push_back("--talk=io.github.probe.WindowList1");
        proxy_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                ChildProcess::Options{true, false, false, {}});
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(proxySocket_); }, 10s)) << "no proxy socket";
        // The filter does what the manifest says, for a libdbus client (which
        // waits for each auth reply): the name is there with the grant only.
        const auto serial =
            runCommand({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=io.github.probe.WindowList1",
                        "/io/github/probe/WindowList1", "io.github.probe.WindowList1.GetSerial"},
                       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + proxySocket_}, 5s);
        EXPECT_EQ(serial && serial->find("uint64 7") != std::string::npos, talk) << serial.value_or("(failed)");
    }

    std::vector<std::string> flatpakLike(bool withBus) const {
        std::vector<std::string> argv = flatpakLikeSandbox(true);
        argv.insert(argv.end(), {"--bind", "/tmp/.X11-unix/X" + std::to_string(server_->number()), "/tmp/.X11-unix/X99",
                                 "--ro-bind", sandboxAuthority_, "/run/flatpak/Xauthority", "--setenv", "DISPLAY",
                                 ":99", "--setenv", "XAUTHORITY", "/run/flatpak/Xauthority", "--setenv",
                                 "XDG_RUNTIME_DIR", "/run/flatpak"});
        if (withBus) {
            for (const std::string& word :
                 {std::string("--bind"), proxySocket_, std::string("/run/flatpak/bus"), std::string("--setenv"),
                  std::string("DBUS_SESSION_BUS_ADDRESS"), std::string("unix:path=/run/flatpak/bus")})
                argv.push_back(word);
        }
        return argv;
    }

    std::string directory_;
    std::unique_ptr<XServer> server_;
    std::unique_ptr<WindowManager> manager_;
    std::unique_ptr<TestWindows> windows_;
    std::string sandboxAuthority_;
    std::string busAddress_;
    std::string proxySocket_;
    std::unique_ptr<ChildProcess> bus_, owner_, proxy_;
};

TEST_P(WindowsInSandbox, EachServiceGivesWhatTheSandboxLetsThrough) {
    const Situation& situation = GetParam();
    std::vector<std::string> expected = situation.titles;
    if (situation.bus == Bus::proxyWithTalk && !proxyTakesPipelinedAuth()) {
        std::printf("this xdg-dbus-proxy drops sd-bus clients: the X11 windows are expected\n");
        expected = {"Sandbox Editor"};
    }
    if (situation.bus != Bus::none) {
        ASSERT_NO_FATAL_FAILURE(startBus());
    }
    if (situation.bus == Bus::proxyWithTalk || situation.bus == Bus::proxyWithoutTalk) {
        ASSERT_NO_FATAL_FAILURE(startProxy(situation.bus == Bus::proxyWithTalk));
    }

    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + directory_};
    ProbeProcess::Launch launch;
    if (situation.sandboxed) {
        launch.launcher = flatpakLike(situation.bus != Bus::none);
    } else {
        environment.push_back("DISPLAY=" + server_->display());
        environment.push_back("XAUTHORITY=" + server_->authority());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    }
    ProbeProcess probe(environment, {}, launch);
    // The first answer also waits for the sandbox to start; the next is
    // held to the window list's budget (500 ms, plus 300 ms for a loaded
    // two-core machine).
    const auto first = probe.ask(5s);
    ASSERT_TRUE(first) << "no answer";
    EXPECT_EQ(parseReport(*first)["titles"], nlohmann::json(expected)) << *first;
    const auto start = std::chrono::steady_clock::now();
    const auto second = probe.ask(800ms);
    ASSERT_TRUE(second) << "no answer within the budget";
    std::printf("second answer after %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const nlohmann::json report = parseReport(*second);
    EXPECT_EQ(report["titles"], nlohmann::json(expected)) << *second;
    EXPECT_EQ(report["sahipler"].size(), expected.size());
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(, WindowsInSandbox, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
