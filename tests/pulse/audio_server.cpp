#include "pulse/audio_server.h"

#include "support/probe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string findProgram(const std::string& name) {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
        const std::string path = std::string(directory) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           Options options)
{
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if (options.pipeInput && pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    if (options.pipeOutput && pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipeOutput)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string errorFile = options.errorFile.empty() ? "/dev/null" : options.errorFile;
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<std::string> argvText = argv, envText = environment;
    std::vector<char*> args, envp;
    for (auto& a : argvText) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argvText.at(0).c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (options.pipeInput) {
        close(inPipe[0]);
        in_ = inPipe[1];
    }
    if (options.pipeOutput) {
        close(outPipe[1]);
        out_ = outPipe[0];
    }
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argvText[0]);
    }
    if (options.ownProcessGroup) group_ = pid_;
}

ChildProcess::~ChildProcess() {
    kill();
    for (int fd : {in_, out_})
        if (fd >= 0) close(fd);
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::signal(int number) {
    if (pid_ <= 0) return;
    if (group_ > 0)
        ::kill(-group_, number);
    else
        ::kill(pid_, number);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return killGroup();
    signal(SIGTERM);
    if (!waitExit(grace)) kill();
    // Whatever else its group started goes too.
    killGroup();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return killGroup();
    signal(SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    killGroup();
}

void ChildProcess::killGroup() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    group_ = -1;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return status;
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_ >= 0 && remainingMs(deadline) > 0) {
        pollfd fd{out_, POLLIN, 0};
        const int ready = poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[65536];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string all;
    all.swap(pending_);
    return all;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_ >= 0) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd fd{out_, POLLIN, 0};
        const int ready = poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                      std::chrono::milliseconds timeout) {
    ChildProcess::Options options;
    options.pipeOutput = true;
    ChildProcess child(argv, environment, options);
    std::string output = child.readRest(timeout);
    const std::optional<int> status = child.waitExit(std::chrono::seconds(2));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return output;
}

AudioServer::AudioServer(Kind kind) : kind_(kind), directory_(makeTempDirectory()) {}

AudioServer::~AudioServer() {
    stop();
    removeTree(directory_);
}

const char* AudioServer::name(Kind kind) { return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire"; }

bool AudioServer::available(Kind kind) {
    const std::vector<std::string> programs =
        kind == Kind::PulseAudio
            ? std::vector<std::string>{"pulseaudio", "pactl", "parecord"}
            : std::vector<std::string>{"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl",
                                       "parecord"};
    for (const std::string& program : programs)
        if (findProgram(program).empty()) return false;
    return true;
}

std::vector<std::string> AudioServer::clientEnvironment() const {
    // Both servers put their socket in PULSE_RUNTIME_PATH.
    return {"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + directory_,
            "PULSE_SERVER=unix:" + directory_ + "/native"};
}

std::optional<std::string> AudioServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{findProgram("pactl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv, clientEnvironment(), std::chrono::seconds(5));
}

nlohmann::json AudioServer::sourceOutputs() const {
    const auto text = pactl({"-f", "json", "list", "source-outputs"});
    if (!text) return nullptr;
    nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
    return list.is_array() ? list : nlohmann::json();
}

bool AudioServer::start() {
    stop();
    // A server killed earlier leaves its sockets behind; the next one must
    // not be taken for up before it listens.
    for (const char* stale : {"native", "pid", "pipewire-0", "pipewire-0.lock", "pipewire-0-manager",
                              "pipewire-0-manager.lock"}) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(directory_) / stale, ignored);
    }
    const std::string errors = directory_ + "/server.log";
    // A per-user daemon on a socket of our own, with only the modules we
    // name: no autospawn, no session bus, never the machine's own server.
    const std::vector<std::string> serverEnvironment{"PATH=/usr/bin:/bin", "HOME=" + directory_,
                                                     "XDG_RUNTIME_DIR=" + directory_,
                                                     "PULSE_RUNTIME_PATH=" + directory_};
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    options.errorFile = errors;
    if (kind_ == Kind::PulseAudio) {
        process_.emplace(std::vector<std::string>{findProgram("pulseaudio"), "-n", "--daemonize=no",
                                                  "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                                                  "--realtime=no", "--high-priority=no",
                                                  "-L", "module-native-protocol-unix auth-anonymous=1 socket=" +
                                                            directory_ + "/native",
                                                  "-L", "module-null-source source_name=mic",
                                                  "-L", "module-null-sink sink_name=speaker"},
                         serverEnvironment, options);
    } else {
        // The three daemons under a private session bus; without the
        // session manager streams would stay unlinked and corked. The
        // others connect to pipewire, so it goes first.
        process_.emplace(std::vector<std::string>{findProgram("dbus-run-session"), "--", "/bin/sh", "-c",
                                                  "pipewire & i=0; "
                                                  "while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && [ $i -lt 200 ]; "
                                                  "do sleep 0.05; i=$((i+1)); done; "
                                                  "wireplumber & pipewire-pulse & wait"},
                         serverEnvironment, options);
    }
    if (!waitUntil([this] { return process_->running() && pactl({"info"}).has_value(); })) return false;
    if (kind_ == Kind::PipeWire) {
        if (!pactl({"load-module", "module-null-sink", "media.class=Audio/Source/Virtual", "sink_name=mic"}) ||
            !pactl({"load-module", "module-null-sink", "sink_name=speaker"}))
            return false;
    }
    if (!waitUntil([this] {
            const auto sources = pactl({"list", "short", "sources"});
            return sources && sources->find("\tmic\t") != std::string::npos &&
                   sources->find("\tspeaker.monitor\t") != std::string::npos;
        }))
        return false;
    if (kind_ == Kind::PulseAudio) return true;
    // The session manager links streams once it has started; until then
    // new streams stay unlinked and corked. A first recording that runs
    // shows it is there.
    ChildProcess canary({findProgram("parecord"), "-d", "mic", "/dev/null"}, clientEnvironment());
    if (!waitUntil([this] {
            const nlohmann::json outputs = sourceOutputs();
            return outputs.is_array() && outputs.size() == 1 && outputs[0].value("corked", true) == false;
        }))
        return false;
    canary.stop();
    return waitUntil([this] { return sourceOutputs() == nlohmann::json::array(); });
}

void AudioServer::stop() {
    if (process_) process_->stop();
    process_.reset();
}

void AudioServer::kill() {
    if (process_) process_->kill();
    process_.reset();
}

pid_t AudioServer::protocolServerPid() const {
    if (!process_) return -1;
    if (kind_ == Kind::PulseAudio) return process_->pid();
    std::ifstream file(directory_ + "/pid");
    pid_t pid = -1;
    file >> pid;
    return pid;
}

std::string AudioServer::log() const {
    std::ifstream file(directory_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
