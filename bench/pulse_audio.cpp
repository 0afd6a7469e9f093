// Per-request latency of the microphone survey over a pulse server: the
// survey in this process and a whole probe request through pipes, with 0,
// 10 and 50 clients recording, next to `pactl list source-outputs` on the
// same private server, and the whole probe with no services at all; the
// /proc reads a survey makes and the system calls a probe request makes
// (strace -c -f), and the exec checks alone, the part of a survey no
// change can save. Prints figures; it checks nothing.
//
//   bench_pulse_audio [pulseaudio|pipewire|both] [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "audio/mikrofon.h"
#include "process_facts.h"
#include "procfs.h"
#include "pulse/audio_server.h"
#include "pulse_layer_hooks.h"
#include "support/probe_process.h"

#include "stats.h"
#include "system_calls.h"

using namespace proc;  // the service's insides, which this file reaches

namespace {

// Milliseconds per call, after a first call that connects.
Summary measure(int requests, const std::function<void()>& request) {
    request();
    return summarize(timed(requests, request));
}

// System calls per request of a running probe, by name (all threads),
// counted by strace over `requests` requests; empty when strace is missing.
std::map<std::string, double> systemCallsPerRequest(ProbeProcess& probe, int requests) {
    const char* strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) return {};
    const std::string directory = makeTempDirectory();
    const std::string output = directory + "/calls";
    std::map<std::string, double> perRequest;
    {
        ChildProcess tracer({strace, "-c", "-f", "-q", "-o", output, "-p", std::to_string(probe.pid())}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
        for (int i = 0; i < requests; ++i) (void)probe.ask();
        tracer.signal(SIGINT);
        (void)tracer.waitExit(std::chrono::seconds(10));
    }
    for (const auto& [name, count] : readSystemCallCounts(output)) perRequest[name] = count / requests;
    removeTree(directory);
    return perRequest;
}

bool benchServer(AudioServer::Kind kind, int requests) {
    AudioServer server(kind);
    if (!server.start()) {
        std::fprintf(stderr, "%s: the private server did not start\n", AudioServer::name(kind));
        return false;
    }
    for (const std::string& variable : server.clientEnvironment()) putenv(strdup(variable.c_str()));
    ProbeProcess probe(server.clientEnvironment());
    std::vector<std::unique_ptr<ChildProcess>> recorders;

    std::printf("%s, %d requests each (ms)\n", AudioServer::name(kind), requests);
    std::printf("%8s %10s %10s %10s %10s %10s %10s %14s\n", "clients", "survey", "survey", "probe", "probe", "pactl",
                "pactl", "survey/pactl");
    std::printf("%8s %10s %10s %10s %10s %10s %10s %14s\n", "", "median", "p99", "median", "p99", "median", "p99",
                "median");
    for (const std::size_t clients : {0u, 10u, 50u}) {
        const auto startRecorder = [&] {
            return std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/parecord", "-d", "mic", "/dev/null"}, server.clientEnvironment(),
                ChildProcess::Options{false, false, false, server.directory() + "/recorders.log"});
        };
        while (recorders.size() < clients) recorders.push_back(startRecorder());
        nlohmann::json outputs;
        const bool settled = waitUntil(
            [&] {
                // A recorder that gave up under the load of fifty starting at once is started again.
                for (auto& recorder : recorders)
                    if (!recorder->running()) recorder = startRecorder();
                outputs = server.sourceOutputs();
                if (!outputs.is_array() || outputs.size() != clients) return false;
                for (const auto& output : outputs)
                    if (output.value("corked", true)) return false;
                return true;
            },
            std::chrono::seconds(30));
        if (!settled) {
            std::fprintf(stderr, "%zu recordings never all ran: pactl lists %s\n", clients,
                         outputs.is_array() ? std::to_string(outputs.size()).c_str() : "nothing");
            std::ifstream log(server.directory() + "/recorders.log");
            std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
            return false;
        }
        std::size_t found = 0;
        (void)mikrofonuKullananlar();  // the first survey reads the lists whole
        const ProcessFacts::Counts before = systemProcessFacts().counts();
        const PulseCopyCounts copyBefore = pulseCopyCounts();
        const Summary survey = summarize(timed(requests, [&] { found = mikrofonuKullananlar().size(); }));
        const PulseCopyCounts copyAfter = pulseCopyCounts();
        const ProcessFacts::Counts after = systemProcessFacts().counts();
        const Summary whole = measure(requests, [&] { (void)probe.ask(); });
        const Summary pactl = measure(std::max(requests / 10, 10), [&] {
            (void)server.pactl({"list", "source-outputs"});
        });
        std::printf("%8zu %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f %14.3f%s\n", clients, survey.median, survey.p99,
                    whole.median, whole.p99, pactl.median, pactl.p99, survey.median / pactl.median,
                    found == clients ? "" : "  (survey saw a different count)");
        std::printf("    /proc reads per survey: %.1f names, %.1f parents, %.1f pidfds opened\n",
                    double(after.pathReads - before.pathReads) / requests,
                    double(after.parentReads - before.parentReads) / requests,
                    double(after.opens - before.opens) / requests);
        if (clients > 0) {
            // The exec check alone: each recorder's executable read once, as
            // every survey does for what can change with no event (mostly
            // while the barrier is out). No survey at this count is cheaper.
            std::vector<int> pids;
            for (const auto& recorder : recorders) pids.push_back(recorder->pid());
            const Summary checks = measure(requests, [&] {
                for (int pid : pids) (void)procExecutableLink(pid);
            });
            std::printf(
                "    exec checks alone: %.3f ms (%.2f us each); asked for while the barrier was out: %.1f a survey\n",
                checks.median, checks.median * 1000 / double(pids.size()),
                double(copyAfter.executablesReadAhead - copyBefore.executablesReadAhead) / requests);
        }
        printSystemCalls(systemCallsPerRequest(probe, std::min(requests, 100)));
    }
    std::printf("\n");
    return true;
}

}  // namespace

// The whole probe with no audio server and no display to reach: what a
// request costs when there is nothing to ask.
void benchNoServices(int requests) {
    const std::string runtime = makeTempDirectory();
    {
        ProbeProcess probe(isolatedEnvironment(runtime));
        const Summary whole = measure(requests * 10, [&] { (void)probe.ask(); });
        std::printf("No services, %d requests (ms): whole probe median %.3f, p99 %.3f\n", requests * 10, whole.median,
                    whole.p99);
        printSystemCalls(systemCallsPerRequest(probe, 100));
        std::printf("\n");
    }
    removeTree(runtime);
}

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    const int requests = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
    bool ok = true;
    benchNoServices(requests);
    if (which == "pulseaudio" || which == "both") ok = benchServer(AudioServer::Kind::PulseAudio, requests) && ok;
    if (which == "pipewire" || which == "both") ok = benchServer(AudioServer::Kind::PipeWire, requests) && ok;
    return ok ? 0 : 1;
}
