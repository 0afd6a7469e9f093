// Drives any request/answer program through pipes exactly as a host does
// (write one line, read one answer line) and prints per-request latency,
// CPU time per request and peak memory.
//
//   host_driver [--requests N] [--warmup N] [--label TEXT] -- program [args...]
//
// The program runs with the driver's environment. Output: one line of
// "key=value" figures.
#include "host_measure.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    long requests = 1000, warmup = 20;
    std::string label = "program";
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--requests" && i + 1 < argc) {
            requests = std::atol(argv[++i]);
        } else if (a == "--warmup" && i + 1 < argc) {
            warmup = std::atol(argv[++i]);
        } else if (a == "--label" && i + 1 < argc) {
            label = argv[++i];
        } else if (a == "--") {
            first = i + 1;
            break;
        }
    }
    if (first >= argc || requests <= 0) {
        std::fprintf(stderr, "usage: host_driver [--requests N] [--warmup N] [--label TEXT] -- program [args...]\n");
        return 2;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    const auto figures = driveThroughPipes(std::vector<std::string>(argv + first, argv + argc), environment, requests,
                                           warmup);
    if (!figures) {
        std::fprintf(stderr, "%s: did not answer every request\n", label.c_str());
        return 1;
    }
    std::printf("label=%s requests=%zu median_us=%.1f p99_us=%.1f max_us=%.1f cpu_us_per_request=%.1f peak_rss_kib=%ld\n",
                label.c_str(), figures->requests, figures->medianUs, figures->p99Us, figures->maxUs,
                figures->cpuUsPerRequest, figures->peakRssKiB);
    return 0;
}
