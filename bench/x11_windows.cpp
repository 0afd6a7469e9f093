// The window list over X11: per-request latency with 10, 100 and 1000
// unchanged windows on a private Xvfb with openbox, next to `wmctrl -lx` on
// the same display, with the X requests and round trips of one call; then
// the memory of a bare Xvfb while a client floods a title and the probe
// sits idle between requests; in process, the program's walk of the list
// and the encoding of its answer. Prints figures; asserts nothing.
//   build/bench/bench_x11_windows [requests]
#include <CoreGraphics/CGWindow.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/rapor.h"
#include "stats.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "windows/pencereler.h"
#include "x11/x_session.h"
#include "x11_window_list.h"
#include "x11_window_list_hooks.h"

namespace {

void runWmctrl(const std::string& display) {
    runCommand({"/usr/bin/wmctrl", "-lx"}, {"DISPLAY=" + display, "LANG=C.UTF-8"}, std::chrono::seconds(30));
}

struct Memory {
    long first = 0, most = 0, last = 0;
};

// Xvfb's resident memory over `seconds` of a short-title flood, with a
// probe that answered once and then waits, or with no probe at all.
Memory floodMemory(bool withProbe, int seconds, const std::string& runtime) {
    Memory memory;
    XServer server;
    if (!server.started()) return memory;
    TestWindows stable(server, {"net_wm_name=" + hex("stays")});
    TestWindows flood = TestWindows::churning(server, "retitle");
    if (!stable.ready() || !flood.ready()) return memory;
    std::unique_ptr<ProbeProcess> probe;
    if (withProbe) {
        probe = std::make_unique<ProbeProcess>(probeEnvironment(runtime, server.display()));
        probe->ask();
    }
    memory.first = memory.most = residentKiB(server.pid());
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        memory.last = residentKiB(server.pid());
        memory.most = std::max(memory.most, memory.last);
    }
    if (probe) {
        probe->closeInput();
        probe->wait();
    }
    return memory;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    XServer server;
    if (!server.started()) {
        std::printf("Xvfb did not start\n");
        return 1;
    }
    WindowManager manager(server);
    if (!manager.started()) {
        std::printf("openbox did not start\n");
        return 1;
    }
    const std::string runtime = makeTempDirectory();
    ::setenv("DISPLAY", server.display().c_str(), 1);
    std::printf("X11 window list, %d requests each, Xvfb %s with openbox (milliseconds)\n", requests,
                server.display().c_str());
    std::printf("%8s  %21s  %10s  %11s  %21s  %21s  %16s\n", "windows", "call median / p99", "X requests",
                "round trips", "probe median / p99", "wmctrl -lx median/p99", "probe / wmctrl");
    for (int count : {10, 100, 1000}) {
        TestWindows windows(server, {"net_wm_name=" + hex("Window") + " count=" + std::to_string(count) +
                                     " class=" + hex(std::string("bench\0Bench\0", 12))});
        if (!windows.ready()) {
            std::printf("%8d  the windows could not be made\n", count);
            continue;
        }
        // The platform call alone, in this process.
        const Summary call = summarize(timed(requests, [] {
            if (CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID))
                CFRelease(list);
        }));
        // The program's walk of that list (the call included) and the
        // encoding of what it found, in this process: where a request's
        // time goes beside the X round trip and the pipe.
        const Summary walk = summarize(timed(requests, [] { (void)pencereBasliklari(); }));
        const auto [titles, owners] = pencereBasliklari();
        const Summary encoding = summarize(timed(requests, [&] { (void)raporMetni({}, titles, owners); }));
        std::printf(
            "%8d  in process: call %.3f / %.3f, program's walk with the call %.3f / %.3f, encoding %.3f / %.3f\n",
            count, call.median, call.p99, walk.median, walk.p99, encoding.median, encoding.p99);
        // X requests of one call, counted on the connection.
        const std::uint64_t requestsPerCall = x11RequestsInLastCall(), roundTrips = x11RoundTripsInLastCall();
        // A whole request to the built probe, as its host sees it.
        ProbeProcess probe(probeEnvironment(runtime, server.display()));
        probe.ask();  // connects
        const Summary whole = summarize(timed(requests, [&] { probe.ask(); }));
        probe.closeInput();
        probe.wait();
        const Summary wmctrl = summarize(timed(requests, [&] { runWmctrl(server.display()); }));
        std::printf("%8d  %9.3f / %9.3f  %10llu  %11llu  %9.3f / %9.3f  %9.3f / %9.3f  %7.2f / %6.2f\n", count,
                    call.median, call.p99, static_cast<unsigned long long>(requestsPerCall),
                    static_cast<unsigned long long>(roundTrips), whole.median, whole.p99, wmctrl.median, wmctrl.p99,
                    whole.median / wmctrl.median, whole.p99 / wmctrl.p99);
        std::fflush(stdout);
    }
    x11Disconnect();

    constexpr int kFloodSeconds = 10;
    std::printf("\nXvfb resident memory (KiB) over %d s of a short-title flood, bare server\n", kFloodSeconds);
    std::printf("%-28s  %10s  %10s  %10s\n", "", "first", "most", "last");
    for (bool withProbe : {false, true}) {
        const Memory m = floodMemory(withProbe, kFloodSeconds, runtime);
        std::printf("%-28s  %10ld  %10ld  %10ld\n", withProbe ? "probe idle after one answer" : "no probe", m.first,
                    m.most, m.last);
        std::fflush(stdout);
    }
    removeTree(runtime);
    return 0;
}
