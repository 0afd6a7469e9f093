// The window list on KDE Plasma: per-request latency of the installed probe
// with 10 and 100 toplevels on a private headless KWin, next to what a host
// without the probe would do, one KWin script per query (load, run, unload
// over D-Bus). Prints figures; asserts nothing.
//   build/bench/bench_kde_windows [requests] [results.tsv]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kde/kwin_session.h"
#include "results.h"
#include "stats.h"
#include "wayland/sway_session.h"  // Toplevels

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    const std::string tsv = argc > 2 ? argv[2] : "";
    std::vector<ResultRow> table;
    KWinSession kwin;
    if (!kwin.started()) {
        std::printf("KWin did not start\n");
        return 1;
    }
    std::printf("KDE window list, %d requests each, headless KWin (milliseconds)\n", requests);
    std::printf("%9s  %21s  %23s\n", "toplevels", "probe median / p99", "KWin script med / p99");
    Toplevels toplevels(kwin.startToplevelHelper());
    int open = 0;
    for (int count : {10, 100}) {
        if (!toplevels.openMany("Window", "bench", count - open)) {
            std::printf("%9d  the toplevels could not be made\n", count);
            return 1;
        }
        open = count;
        auto probe = kwin.startProbe(kwin.grantedProbe());
        probe->ask();  // connects
        const Summary whole = summarize(timed(requests, [&] { probe->ask(); }));
        probe->closeInput();
        probe->wait();
        // A script per query costs tens of milliseconds: fewer of them.
        const Summary script = summarize(timed(std::max(10, requests / 20), [&] { kwin.activate("no such window"); }));
        std::printf("%9d  %9.3f / %9.3f  %10.3f / %10.3f\n", count, whole.median, whole.p99, script.median, script.p99);
        std::fflush(stdout);
        const std::string scenario = std::to_string(count) + " toplevels";
        table.push_back({"kde", scenario, "probe", whole});
        table.push_back({"kde", scenario, "KWin script per query", script});
    }
    if (!tsv.empty() && !writeResults(tsv, table)) std::printf("could not write %s\n", tsv.c_str());
    return 0;
}
