// Drives a request/answer program through pipes exactly as a host does
// (write one line, read one answer line) and prints per-request latency,
// CPU time per request and peak memory.
//
//   host_driver [--requests N] [--warmup N] [--label TEXT] -- program [args...]
//
// The program runs with the driver's environment. Output: one line of
// "key=value" figures, easy to read by eye and by the benchmark script.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Reads up to and including the next line feed; false when output ends or
// no answer comes within ten seconds.
bool readAnswer(int fd, std::string& pending) {
    for (;;) {
        const auto end = pending.find('\n');
        if (end != std::string::npos) {
            pending.erase(0, end + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 1000, warmup = 20;
    std::string label = "program";
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--requests" && i + 1 < argc) requests = std::atol(argv[++i]);
        else if (a == "--warmup" && i + 1 < argc) warmup = std::atol(argv[++i]);
        else if (a == "--label" && i + 1 < argc) label = argv[++i];
        else if (a == "--") { first = i + 1; break; }
    }
    if (first >= argc || requests <= 0) {
        std::fprintf(stderr, "usage: host_driver [--requests N] [--warmup N] [--label TEXT] -- program [args...]\n");
        return 2;
    }

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid;
    if (posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[first]);
        return 1;
    }
    close(in[0]);
    close(out[1]);

    std::string pending;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(requests));
    for (long i = 0; i < warmup + requests; ++i) {
        const auto start = Clock::now();
        if (write(in[1], "\n", 1) != 1) break;
        if (!readAnswer(out[0], pending)) {
            std::fprintf(stderr, "%s: no answer to request %ld\n", label.c_str(), i);
            break;
        }
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= warmup) latencies.push_back(took);
    }
    close(in[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(out[0]);

    if (latencies.empty()) return 1;
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    };
    // CPU of the program and of every process it waited for, over all
    // requests including the warm-up.
    const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    std::printf("label=%s requests=%zu median_us=%.1f p99_us=%.1f max_us=%.1f cpu_us_per_request=%.1f peak_rss_kib=%ld\n",
                label.c_str(), latencies.size(), at(0.5), at(0.99), sorted.back(),
                cpu * 1e6 / static_cast<double>(warmup + requests), usage.ru_maxrss);
    return 0;
}
