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

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// macOS has no pipe2; the tests spawn from one thread, so setting the flag
// right after creating the pipe leaves no window for another spawn.
bool closeOnExecPipe(int fds[2]) {
    if (pipe(fds) != 0) return false;
    return fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

ProbeProcess::ProbeProcess(std::vector<std::string> environment, std::vector<std::string> arguments) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (!closeOnExecPipe(inPipe) || !closeOnExecPipe(outPipe) || !closeOnExecPipe(errPipe))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The probe keeps the default action for a broken pipe, whatever the
    // test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvText{probeBinary()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argvText[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ProbeProcess::~ProbeProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

bool ProbeProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ProbeProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void ProbeProcess::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    outputEnded_ = true;
}

namespace {

// A "Name:   N kB" field of /proc/PID/status.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

}  // namespace

long ProbeProcess::peakResidentKiB() const { return statusKiB(pid_, "VmHWM"); }

long ProbeProcess::residentKiB() const { return statusKiB(pid_, "VmRSS"); }

std::optional<std::string> ProbeProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (outputEnded_) return std::nullopt;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int ready = poll(fds, err_ >= 0 ? 2 : 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        if (err_ >= 0 && fds[1].revents) drainErrors(0);
        if (fds[0].revents) {
            char chunk[65536];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                outputEnded_ = true;
                continue;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

std::string ProbeProcess::readRest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!outputEnded_ && remainingMs(deadline) > 0) {
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, remainingMs(deadline)) <= 0) break;
        char chunk[65536];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            outputEnded_ = true;
        else
            pending_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string all;
    all.swap(pending_);
    return all;
}

int ProbeProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (remainingMs(deadline) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        usleep(2000);
    }
    pid_ = -1;
    drainErrors(0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string ProbeProcess::errorOutput() {
    drainErrors(0);
    return errors_;
}

std::optional<std::string> ProbeProcess::ask(std::chrono::milliseconds timeout) {
    if (!write("\n")) return std::nullopt;
    return readLine(timeout);
}

void ProbeProcess::drainErrors(int timeoutMs) {
    while (err_ >= 0) {
        pollfd fd{err_, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) return;
        char chunk[4096];
        const ssize_t n = read(err_, chunk, sizeof chunk);
        if (n <= 0) {
            close(err_);
            err_ = -1;
            return;
        }
        errors_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> isolatedEnvironment(const std::string& runtimeDirectory) {
    return {"PATH=/usr/bin:/bin", "HOME=" + runtimeDirectory, "XDG_RUNTIME_DIR=" + runtimeDirectory,
            // A server address that cannot exist keeps the probe off any
            // audio server of the machine's.
            "PULSE_SERVER=unix:" + runtimeDirectory + "/no-server"};
}

std::string probeBinary() { return PROBE_BINARY; }

nlohmann::json parseReport(const std::string& line) {
    nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(report.is_object()) << line;
    if (!report.is_object()) return report;
    EXPECT_EQ(report.size(), 3u) << line;
    for (const char* member : {"etkin", "titles", "sahipler"}) {
        EXPECT_TRUE(report.contains(member) && report[member].is_array()) << member << " in " << line;
        if (!report.contains(member) || !report[member].is_array()) continue;
        for (const auto& entry : report[member]) EXPECT_TRUE(entry.is_string()) << line;
    }
    if (report.contains("titles") && report.contains("sahipler")) {
        EXPECT_EQ(report["titles"].size(), report["sahipler"].size()) << line;
    }
    return report;
}

std::string makeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
