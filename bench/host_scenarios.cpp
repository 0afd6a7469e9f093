// The probe as a host sees it, next to the standard tools a user would
// otherwise script, on private servers:
//   - no services at all;
//   - 100 windows and 10 recording clients;
//   - 1000 windows and 50 recording clients;
// both again with PipeWire's pulse server in PulseAudio's place;
// and, for the cost per window, 1 to 1000 windows with no recording client.
// The standard tools are a shell loop that runs `pactl list source-outputs`
// and `wmctrl -lx` for every request and prints one line.
//
//   bench_host [probe requests] [results.tsv]
//
// Prints figures; asserts nothing.
#include "host_measure.h"
#include "pulse/audio_server.h"
#include "results.h"
#include "support/probe_process.h"
#include "system_calls.h"
#include "x11/x_session.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const shellLoop =
    "while read -r request; do "
    "printf '%s\\n' \"$({ pactl list source-outputs; wmctrl -lx; } 2>&1 | tr '\\n' ' ')\"; "
    "done";

struct Services {
    std::unique_ptr<XServer> x;
    std::unique_ptr<WindowManager> manager;
    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<AudioServer> audio;
    std::vector<std::unique_ptr<ChildProcess>> recorders;
    std::string runtime = makeTempDirectory();

    ~Services() { removeTree(runtime); }

    bool start(int windowCount, int clientCount, AudioServer::Kind kind) {
        x = std::make_unique<XServer>();
        manager = std::make_unique<WindowManager>(*x);
        if (!x->started() || !manager->started()) return false;
        if (windowCount > 0) {
            windows = std::make_unique<TestWindows>(
                *x, std::vector<std::string>{"count=" + std::to_string(windowCount) + " net_wm_name=" +
                                             hex("Document") + " class=" + hex(std::string("doc\0Editor\0", 11))});
            if (!windows->ready()) return false;
        }
        audio = std::make_unique<AudioServer>(kind);
        if (!audio->start()) return false;
        const auto startRecorder = [&] {
            return std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"}, audio->clientEnvironment());
        };
        for (int i = 0; i < clientCount; ++i) recorders.push_back(startRecorder());
        return waitUntil(
            [&] {
                // A recorder that gave up under the load of many starting at once starts again.
                for (auto& recorder : recorders)
                    if (!recorder->running()) recorder = startRecorder();
                const nlohmann::json outputs = audio->sourceOutputs();
                return outputs.is_array() && static_cast<int>(outputs.size()) == clientCount;
            },
            60s);
    }

    std::vector<std::string> environment() const {
        if (!audio) return isolatedEnvironment(runtime);
        std::vector<std::string> environment = audio->clientEnvironment();
        environment.push_back("DISPLAY=" + x->display());
        return environment;
    }
};

struct Row {
    std::string scenario;
    int windows, clients;
    HostFigures probe;
    std::optional<HostFigures> tools;
};

void print(const Row& row) {
    std::printf("%-34s %8.3f %8.3f %8.3f %8.1f %8ld", row.scenario.c_str(), row.probe.medianUs / 1000,
                row.probe.p99Us / 1000, row.probe.maxUs / 1000, row.probe.cpuUsPerRequest, row.probe.peakRssKiB);
    if (row.tools)
        std::printf(" %8.2f %8.2f %8.1f", row.tools->medianUs / 1000, row.tools->p99Us / 1000,
                    row.tools->medianUs / row.probe.medianUs);
    std::printf("\n");
    std::fflush(stdout);
}

// System calls per request of the probe as a host runs it (all threads):
// strace -c -f over two runs of different length, so that starting and
// connecting cancel out. Empty when strace is missing.
std::map<std::string, double> systemCallsPerRequest(const std::vector<std::string>& environment) {
    const char* strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) return {};
    const std::string directory = makeTempDirectory();
    constexpr long kShort = 20, kLong = 220;
    std::map<std::string, double> counts[2];
    for (int run = 0; run < 2; ++run) {
        const std::string output = directory + "/calls" + std::to_string(run);
        if (!driveThroughPipes({strace, "-f", "-c", "-q", "-o", output, probeBinary()}, environment,
                               run == 0 ? kShort : kLong, 0))
            return {};
        counts[run] = readSystemCallCounts(output);
    }
    removeTree(directory);
    std::map<std::string, double> perRequest;
    for (const auto& [name, count] : counts[1]) {
        const auto shorter = counts[0].find(name);
        perRequest[name] = (count - (shorter == counts[0].end() ? 0 : shorter->second)) / (kLong - kShort);
    }
    return perRequest;
}

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 2000;
    const long toolRequests = 60;
    const std::string tsv = argc > 2 ? argv[2] : "";

    struct Scenario {
        std::string name;
        bool services;
        int windows, clients;
        bool compare;
        AudioServer::Kind audio = AudioServer::Kind::PulseAudio;
    };
    const Scenario scenarios[] = {
        {"no services", false, 0, 0, true},
        {"100 windows, 10 clients", true, 100, 10, true},
        {"1000 windows, 50 clients", true, 1000, 50, true},
        {"100 windows, 10 clients, PipeWire", true, 100, 10, true, AudioServer::Kind::PipeWire},
        {"1000 windows, 50 clients, PipeWire", true, 1000, 50, true, AudioServer::Kind::PipeWire},
        {"1 window", true, 1, 0, true},
        {"10 windows", true, 10, 0, true},
        {"100 windows", true, 100, 0, true},
        {"300 windows", true, 300, 0, true},
        {"1000 windows", true, 1000, 0, true},
    };
    std::printf("%d probe requests and %ld tool-loop requests a scenario; times in ms, CPU in us a request\n",
                static_cast<int>(requests), toolRequests);
    std::printf("%-34s %8s %8s %8s %8s %8s %8s %8s %8s\n", "scenario", "median", "p99", "max", "cpu", "peakKiB",
                "tools", "tools", "ratio");
    std::printf("%-34s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "", "", "", "", "", "median", "p99", "");
    std::vector<Row> rows;
    for (const Scenario& s : scenarios) {
        Services services;
        if (s.services && !services.start(s.windows, s.clients, s.audio)) {
            std::fprintf(stderr, "%s: the private servers did not start\n", s.name.c_str());
            return 1;
        }
        const auto probe = driveThroughPipes({probeBinary()}, services.environment(), requests, 50);
        if (!probe) {
            std::fprintf(stderr, "%s: the probe did not answer\n", s.name.c_str());
            return 1;
        }
        std::optional<HostFigures> tools;
        if (s.compare) tools = driveThroughPipes({"/bin/sh", "-c", shellLoop}, services.environment(), toolRequests, 3);
        rows.push_back({s.name, s.windows, s.clients, *probe, tools});
        print(rows.back());
        if (s.clients > 0) printSystemCalls(systemCallsPerRequest(services.environment()));
    }
    if (!tsv.empty()) {
        std::vector<ResultRow> table;
        const auto asRow = [](const Row& r, const char* subject, const HostFigures& f) {
            return ResultRow{"host",
                             r.scenario,
                             subject,
                             Summary{f.requests, f.medianUs / 1000, f.p99Us / 1000, f.maxUs / 1000},
                             f.cpuUsPerRequest,
                             f.peakRssKiB};
        };
        for (const Row& r : rows) {
            table.push_back(asRow(r, "probe", r.probe));
            if (r.tools) table.push_back(asRow(r, "shell loop", *r.tools));
        }
        writeResults(tsv, table);
    }
    return 0;
}
