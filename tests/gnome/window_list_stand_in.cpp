// Test helper: owns io.github.probe.WindowList1 on the session bus and
// answers as a faulty or hostile owner would, for what the real extension
// cannot be made to do on demand:
//   window_list_stand_in wrong-shape   GetWindows answers a string
//   window_list_stand_in silent        no call is ever answered
//   window_list_stand_in huge          5000 windows, the first titled 100 KiB
//   window_list_stand_in no-object     the name without the object
//   window_list_stand_in few           two windows, as the extension answers
//   window_list_stand_in one           one window, "Behind The Proxy"
// It prints "ready" once it owns the name and serves until killed.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string mode;

int getSerial(sd_bus_message* call, void*, sd_bus_error*) {
    if (mode == "silent") return 1;  // handled, never answered
    return sd_bus_reply_method_return(call, "t", static_cast<std::uint64_t>(7));
}

int getWindows(sd_bus_message* call, void*, sd_bus_error*) {
    if (mode == "silent") return 1;
    if (mode == "wrong-shape") return sd_bus_reply_method_return(call, "s", "no list here");
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "t", static_cast<std::uint64_t>(7));
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(tsssibsbb)");
    const bool few = mode == "few", one = mode == "one";
    const int count = one ? 1 : few ? 2 : 5000;
    const std::string first = one ? "Behind The Proxy" : few ? "Window 0" : std::string(100 * 1024, 'x');
    for (int i = 0; r >= 0 && i < count; ++i) {
        const std::string title = i == 0 ? first : "Window " + std::to_string(i);
        r = sd_bus_message_append(reply, "(tsssibsbb)", static_cast<std::uint64_t>(i + 1), title.c_str(), "Stand", "",
                                  100 + i, i == 0, "normal", 0, 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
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
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
