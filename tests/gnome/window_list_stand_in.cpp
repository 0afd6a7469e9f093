// Test helper: owns io.github.probe.WindowList1 on the session bus and
// answers as a faulty or hostile owner would, for what the real extension
// cannot be made to do on demand:
//   window_list_stand_in wrong-shape   GetWindows answers a string
//   window_list_stand_in silent        no call is ever answered
//   window_list_stand_in huge          5000 windows, the first titled 100 KiB
//   window_list_stand_in no-object     the name without the object
//   window_list_stand_in few           two windows, as the extension answers
// and, with two windows whose first is titled "Serial N" after the serial
// it was read at, owners whose changes race their replies:
//   window_list_stand_in change-beside-reply
//                                      each GetSerial reply is sent right
//                                      behind a Changed of a change made
//                                      after the serial was read
//   window_list_stand_in two-changes   a line "change" on stdin makes a
//                                      change; the GetWindows it brings is
//                                      read, then a second change is
//                                      announced before that reply
//   window_list_stand_in flood         a line "flood" on stdin starts
//                                      Changed signals without pause, of
//                                      the serial that stands
// It prints "ready" once it owns the name and serves until killed.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string mode;
std::uint64_t serial = 7;
bool secondChangePending = false;

bool serialTitled() { return mode == "change-beside-reply" || mode == "two-changes" || mode == "flood"; }

int announce(sd_bus* bus) {
    return sd_bus_emit_signal(bus, "/io/github/probe/WindowList1", "io.github.probe.WindowList1", "Changed", "t",
                              serial);
}

int getSerial(sd_bus_message* call, void*, sd_bus_error*) {
    if (mode == "silent") return 1;  // handled, never answered
    const std::uint64_t read = serial;
    if (mode == "change-beside-reply") {
        ++serial;
        const int r = announce(sd_bus_message_get_bus(call));
        if (r < 0) return r;
    }
    return sd_bus_reply_method_return(call, "t", read);
}

int getWindows(sd_bus_message* call, void*, sd_bus_error*) {
    if (mode == "silent") return 1;
    if (mode == "wrong-shape") return sd_bus_reply_method_return(call, "s", "no list here");
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "t", serial);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(tsssibsbb)");
    const bool few = mode != "huge";
    const std::string longTitle(few ? 0 : 100 * 1024, 'x');
    for (int i = 0; r >= 0 && i < (few ? 2 : 5000); ++i) {
        std::string title = i == 0 && !few ? longTitle : "Window " + std::to_string(i);
        if (i == 0 && serialTitled()) title = "Serial " + std::to_string(serial);
        r = sd_bus_message_append(reply, "(tsssibsbb)", static_cast<std::uint64_t>(i + 1), title.c_str(), "Stand", "",
                                  100 + i, i == 0, "normal", 0, 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0 && secondChangePending) {
        secondChangePending = false;
        ++serial;
        r = announce(sd_bus_message_get_bus(call));
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSerial", "", "t", getSerial, 0),
    SD_BUS_METHOD("GetWindows", "", "ta(tsssibsbb)", getWindows, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    mode = argv[1];
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    if (mode != "no-object" && sd_bus_add_object_vtable(bus, nullptr, "/io/github/probe/WindowList1",
                                                        "io.github.probe.WindowList1", kVtable, nullptr) < 0)
        return 1;
    if (sd_bus_request_name(bus, "io.github.probe.WindowList1", 0) < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    bool flooding = false, inputOpen = true;
    std::string input;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return 1;
        if (flooding) {
            // A batch, then whatever came in is answered: the flood never
            // stops the owner answering.
            for (int i = 0; i < 64; ++i)
                if (announce(bus) < 0) return 1;
            if (sd_bus_flush(bus) < 0) return 1;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {inputOpen ? 0 : -1, POLLIN, 0}};
        if (::poll(fds, 2, flooding ? 0 : -1) < 0) return 1;
        if (fds[1].revents) {
            char bytes[64];
            const ssize_t got = ::read(0, bytes, sizeof bytes);
            if (got <= 0) {
                inputOpen = false;  // nothing more to be told
                continue;
            }
            input.append(bytes, static_cast<std::size_t>(got));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                const std::string line = input.substr(0, end);
                if (line == "change" && mode == "two-changes") {
                    ++serial;
                    secondChangePending = true;
                    if (announce(bus) < 0) return 1;
                } else if (line == "flood" && mode == "flood") {
                    flooding = true;
                }
            }
        }
    }
}
