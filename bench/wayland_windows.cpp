// The window list over Wayland: per-request latency with 10, 100 and 1000
// native toplevels, unchanged between requests, on a private headless sway,
// next to `swaymsg -t get_tree` on the same compositor; and the request
// where there is no service at all (no compositor socket, no DISPLAY) or
// only a socket left by a compositor that died. Prints figures; asserts
// nothing.
//   build/bench/bench_wayland_windows [requests] [results.tsv]
#include <CoreGraphics/CGWindow.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "results.h"
#include "support/probe_process.h"
#include "wayland/sway_session.h"
#include "wayland_window_list.h"

#include "stats.h"

namespace {

void copyList() {
    if (CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID))
        CFRelease(list);
}

// No compositor and no X server: the Wayland call alone and the whole
// window-list call, in milliseconds; then a socket file that refuses (a
// compositor that died), tried once and then only looked at.
void withoutServices(int requests, std::vector<ResultRow>& table) {
    const std::string runtime = makeTempDirectory();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    const int many = requests * 50;
    WaylandWindowList service;
    const Summary wayland = summarize(timed(many, [&] { (void)service.windows(); }));
    const Summary call = summarize(timed(many, copyList));

    const std::string path = runtime + "/wayland-0";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(listener);
    const Summary stale = summarize(timed(many, [&] { (void)service.windows(); }));
    std::printf("no services, %d requests each (milliseconds, median / p99):\n", many);
    std::printf("  Wayland call alone           %9.5f / %9.5f\n", wayland.median, wayland.p99);
    std::printf("  whole window-list call       %9.5f / %9.5f\n", call.median, call.p99);
    std::printf("  Wayland, a dead socket file  %9.5f / %9.5f (%lu connect attempt(s))\n", stale.median, stale.p99,
                service.connectAttempts());
    table.push_back({"wayland", "no services", "wayland call", wayland});
    table.push_back({"wayland", "no services", "call", call});
    table.push_back({"wayland", "dead socket file", "wayland call", stale});
    removeTree(runtime);
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const std::string tsv = argc > 2 ? argv[2] : "";
    std::vector<ResultRow> table;
    withoutServices(requests, table);
    SwaySession sway;
    if (!sway.started()) {
        std::printf("sway did not start\n");
        return 1;
    }
    ::setenv("XDG_RUNTIME_DIR", sway.runtimeDirectory().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", sway.waylandDisplay().c_str(), 1);
    std::vector<std::string> environment = sway.clientEnvironment();
    environment.push_back("PULSE_SERVER=unix:" + sway.runtimeDirectory() + "/no-server");

    std::printf("Wayland window list, %d requests each, headless sway (milliseconds)\n", requests);
    std::printf("%9s  %21s  %21s  %23s\n", "toplevels", "call median / p99", "probe median / p99",
                "swaymsg get_tree med/p99");
    Toplevels toplevels(sway);
    int open = 0;
    for (int count : {10, 100, 1000}) {
        if (!toplevels.openMany("Window", "bench", count - open)) {
            std::printf("%9d  the toplevels could not be made\n", count);
            return 1;
        }
        open = count;
        // The platform call alone, in this process (connected by the first).
        copyList();
        const Summary call = summarize(timed(requests, copyList));
        // A whole request to the built probe, as its host sees it.
        ProbeProcess probe(environment);
        probe.ask();  // connects
        const Summary whole = summarize(timed(requests, [&] { probe.ask(); }));
        probe.closeInput();
        probe.wait();
        // A process each: fewer suffice.
        const Summary swaymsg = summarize(timed(std::min(requests, 50), [&] {
            sway.swaymsg({"-r", "-t", "get_tree"});
        }));
        std::printf("%9d  %9.3f / %9.3f  %9.3f / %9.3f  %10.3f / %10.3f\n", count, call.median, call.p99, whole.median,
                    whole.p99, swaymsg.median, swaymsg.p99);
        std::fflush(stdout);
        const std::string scenario = std::to_string(count) + " toplevels";
        table.push_back({"wayland", scenario, "call", call});
        table.push_back({"wayland", scenario, "probe", whole});
        table.push_back({"wayland", scenario, "swaymsg -t get_tree", swaymsg});
    }
    if (!tsv.empty() && !writeResults(tsv, table)) std::printf("could not write %s\n", tsv.c_str());
    return 0;
}
