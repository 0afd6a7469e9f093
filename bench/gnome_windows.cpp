// The window list on GNOME: per-request latency with 10 and 100 native
// toplevels on a private headless gnome-shell with the probe's extension.
// "kept copy" is the layer's request with the list unchanged (one GetSerial
// call proves the copy); "GetWindows per query" is what a client without a
// copy pays: the whole list over the bus on every request, on a kept
// connection. Prints figures; asserts nothing.
//   build/bench/bench_gnome_windows [requests] [results.tsv]
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gnome/gnome_session.h"
#include "gnome_shell_window_list.h"
#include "results.h"
#include "stats.h"
#include "support/probe_process.h"

namespace {

// One GetWindows on a kept connection, its answer read through.
bool getWindows(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus, "io.github.probe.WindowList1", "/io/github/probe/WindowList1",
                                          "io.github.probe.WindowList1", "GetWindows", &error, &reply, "");
    bool read = called >= 0 && sd_bus_message_skip(reply, "ta(tsssibsbb)") >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return read;
}

// One call to the bus itself: the floor of any call through the bus.
bool busRoundTrip(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetId", &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return called >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
    const std::string tsv = argc > 2 ? argv[2] : "";
    std::vector<ResultRow> table;
    GnomeSession session;
    if (!session.started()) {
        std::printf("gnome-shell did not start\n");
        return 1;
    }
    session.exportToThisProcess();
    std::vector<std::string> environment = session.clientEnvironment();
    environment.push_back("PULSE_SERVER=unix:" + session.runtimeDirectory() + "/no-server");
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::printf("no session bus\n");
        return 1;
    }

    std::printf("GNOME window list, %d requests each, headless gnome-shell 43 (milliseconds)\n", requests);
    std::printf("%9s  %21s  %21s  %21s  %21s  %5s\n", "toplevels", "kept copy med / p99", "GetWindows med / p99",
                "probe median / p99", "bus GetId med / p99", "calls");
    GnomeToplevels toplevels(session);
    int open = 0;
    for (int count : {10, 100}) {
        for (; open < count; ++open)
            if (!toplevels.open("Window " + std::to_string(open))) {
                std::printf("%9d  the toplevels could not be made\n", count);
                return 1;
            }
        session.settledSerial();
        GnomeShellWindowList list;
        const std::optional<WindowEntries> windows = list.windows();
        if (!windows || (*windows)->size() != static_cast<std::size_t>(count)) {
            std::printf("%9d  the list does not hold the toplevels\n", count);
            return 1;
        }
        const Summary kept = summarize(timed(requests, [&] { (void)list.windows(); }));
        const unsigned calls = list.callsInLastRequest();
        const Summary perQuery = summarize(timed(requests, [&] { getWindows(bus); }));
        const Summary floor = summarize(timed(requests, [&] { busRoundTrip(bus); }));
        ProbeProcess probe(environment);
        probe.ask();  // connects
        const Summary whole = summarize(timed(requests, [&] { probe.ask(); }));
        probe.closeInput();
        probe.wait();
        std::printf("%9d  %9.3f / %9.3f  %9.3f / %9.3f  %9.3f / %9.3f  %9.3f / %9.3f  %5u\n", count, kept.median,
                    kept.p99, perQuery.median, perQuery.p99, whole.median, whole.p99, floor.median, floor.p99, calls);
        std::fflush(stdout);
        const std::string scenario = std::to_string(count) + " toplevels";
        table.push_back({"gnome", scenario, "kept copy", kept});
        table.push_back({"gnome", scenario, "GetWindows per query", perQuery});
        table.push_back({"gnome", scenario, "probe", whole});
        table.push_back({"gnome", scenario, "bus GetId", floor});
    }
    sd_bus_close_unref(bus);
    if (!tsv.empty() && !writeResults(tsv, table)) std::printf("could not write %s\n", tsv.c_str());
    return 0;
}
