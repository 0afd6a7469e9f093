// Test helper: owns io.github.probe.WindowList1 on the session bus and
// answers as a faulty or hostile owner would, for what the real extension
// cannot be made to do on demand:
//   window_list_stand_in wrong-shape   GetWindows answers a string
//   window_list_stand_in silent        no call is ever answered
//   window_list_stand_in huge          5000 windows, the first titled 100 KiB
//   window_list_stand_in no-object     the name without the object
//   window_list_stand_in few           two windows, as the extension answers
//   window_list_stand_in one           one window, "Behind The Proxy"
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
//   window_list_stand_in lose-a-fetch  a line "change" on stdin makes a
//                                      change; the first GetWindows after
//                                      the first change is never answered
//   window_list_stand_in flood         a line "flood" on stdin starts
//                                      Changed signals without pause, of
//                                      the serial that stands ("flood N":
//                                      N microseconds between batches of
//                                      64)
// and, with no bus daemon between (one relays too slowly to outpace the
// probe's reader):
//   window_list_stand_in bus-flood PATH
//                                      listens at PATH as the session bus
//                                      itself, with the name's owner behind
//                                      it, and sends Changed without pause
//                                      to the one client it takes
// It prints "ready" once it owns the name (or listens) and serves until
// killed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string mode;
std::uint64_t serial = 7;
bool secondChangePending = false;
bool loseNextFetch = false, lostOne = false;

bool serialTitled() {
    return mode == "change-beside-reply" || mode == "two-changes" || mode == "lose-a-fetch" || mode == "flood";
}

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
    if (loseNextFetch) {
        loseNextFetch = false;
        lostOne = true;
        return 1;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "t", serial);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(tsssibsbb)");
    const bool one = mode == "one", many = mode == "huge";
    const int count = one ? 1 : many ? 5000 : 2;
    const std::string first = one ? "Behind The Proxy" : many ? std::string(100 * 1024, 'x') : "Window 0";
    for (int i = 0; r >= 0 && i < count; ++i) {
        std::string title = i == 0 ? first : "Window " + std::to_string(i);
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

// ---- bus-flood: the bus itself ----------------------------------------------

constexpr const char* kOwnerName = ":1.0";
constexpr const char* kClientName = ":1.1";

// A reply from the name's owner (or the bus) to the one client.
int replyTo(sd_bus_message* call, const char* from, const char* types, ...) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_set_sender(reply, from);
    if (r >= 0) r = sd_bus_message_set_destination(reply, kClientName);
    if (r >= 0 && types) {
        va_list values;
        va_start(values, types);
        r = sd_bus_message_appendv(reply, types, values);
        va_end(values);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int busHello(sd_bus_message* call, void*, sd_bus_error*) {
    return replyTo(call, "org.freedesktop.DBus", "s", kClientName);
}
int busAddMatch(sd_bus_message* call, void*, sd_bus_error*) { return replyTo(call, "org.freedesktop.DBus", nullptr); }
bool busFlooding = false;
// The client asks for the owner once its matches are in place: the flood
// starts behind that answer (before its Hello is answered, a signal would
// end the client's connection).
int busGetNameOwner(sd_bus_message* call, void*, sd_bus_error*) {
    busFlooding = true;
    return replyTo(call, "org.freedesktop.DBus", "s", kOwnerName);
}
int ownerGetSerial(sd_bus_message* call, void*, sd_bus_error*) { return replyTo(call, kOwnerName, "t", serial); }
int ownerGetWindows(sd_bus_message* call, void*, sd_bus_error*) {
    return replyTo(call, kOwnerName, "ta(tsssibsbb)", serial, 2, static_cast<std::uint64_t>(1), "Serial 7", "Stand", "",
                   100, 1, "normal", 0, 0, static_cast<std::uint64_t>(2), "Window 1", "Stand", "", 101, 0, "normal", 0,
                   0);
}

const sd_bus_vtable kBusVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Hello", "", "s", busHello, 0),
    SD_BUS_METHOD("AddMatch", "s", "", busAddMatch, 0),
    SD_BUS_METHOD("GetNameOwner", "s", "s", busGetNameOwner, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kOwnerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSerial", "", "t", ownerGetSerial, 0),
    SD_BUS_METHOD("GetWindows", "", "ta(tsssibsbb)", ownerGetWindows, 0),
    SD_BUS_VTABLE_END,
};

// A Changed signal from the owner as it travels on the wire (little-endian
// D-Bus), so that many can go out in one write: sd-bus writes each message
// on its own, which the reader keeps up with.
std::string wireChanged(std::uint32_t cookie, std::uint64_t value) {
    static_assert(std::endian::native == std::endian::little);
    std::string bytes{'l', 4, 1, 1};  // signal, no reply expected, version 1
    const auto pad = [&](std::size_t to) { bytes.resize((bytes.size() + to - 1) / to * to, '\0'); };
    const auto u32 = [&](std::uint32_t v) {
        pad(4);
        bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    };
    const auto signature = [&](const std::string& text) {
        bytes.push_back(static_cast<char>(text.size()));
        bytes += text;
        bytes.push_back('\0');
    };
    u32(sizeof value);
    u32(cookie);
    u32(0);  // the header fields' length, set below
    const std::size_t fieldsStart = bytes.size();
    const auto field = [&](char code, const char* type, const std::string& text) {
        pad(8);
        bytes.push_back(code);
        signature(type);
        if (type[0] == 'g') {
            signature(text);
        } else {
            u32(static_cast<std::uint32_t>(text.size()));
            bytes += text;
            bytes.push_back('\0');
        }
    };
    field(1, "o", "/io/github/probe/WindowList1");
    field(2, "s", "io.github.probe.WindowList1");
    field(3, "s", "Changed");
    field(7, "s", kOwnerName);
    field(8, "g", "t");
    const auto fieldsLength = static_cast<std::uint32_t>(bytes.size() - fieldsStart);
    std::memcpy(&bytes[12], &fieldsLength, sizeof fieldsLength);
    pad(8);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
}

// Writes all of it, waiting for room: whole messages only, so that sd-bus's
// own replies go between them.
bool writeAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
}

int serveAsBus(const char* path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return 1;
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, client, client) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 || sd_bus_set_anonymous(bus, 1) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/DBus", "org.freedesktop.DBus", kBusVtable, nullptr) <
            0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/io/github/probe/WindowList1", "io.github.probe.WindowList1",
                                 kOwnerVtable, nullptr) < 0 ||
        sd_bus_start(bus) < 0)
        return 1;
    // A send buffer the flood keeps full: the kernel wakes a writer only
    // once three quarters of it are read, so it must hold enough that the
    // reader never runs dry while the writer is woken, even on a loaded
    // machine (some 4000 signals); and a reply behind it waits for a few
    // milliseconds of reading only. Forced where allowed (root), else as
    // much as the system grants.
    const int room = 1024 * 1024;
    if (::setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        (void)::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::string batch;
    for (std::uint32_t cookie = 1000; cookie < 1000 + 4096; ++cookie) batch += wireChanged(cookie, serial);
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return 0;  // the client went
        // The socket is topped up whenever it has room.
        const bool flooding = busFlooding;
        if (flooding && !(sd_bus_get_events(bus) & POLLOUT) && !writeAll(client, batch)) return 0;
        pollfd fd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus) | (flooding ? POLLOUT : 0)), 0};
        if (::poll(&fd, 1, -1) < 0) return 1;
    }
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSerial", "", "t", getSerial, 0),
    SD_BUS_METHOD("GetWindows", "", "ta(tsssibsbb)", getWindows, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    mode = argv[1];
    if (mode == "bus-flood") return argc == 3 ? serveAsBus(argv[2]) : 2;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    if (mode != "no-object" && sd_bus_add_object_vtable(bus, nullptr, "/io/github/probe/WindowList1",
                                                        "io.github.probe.WindowList1", kVtable, nullptr) < 0)
        return 1;
    if (sd_bus_request_name(bus, "io.github.probe.WindowList1", 0) < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    bool flooding = false, inputOpen = true;
    long pause = 0;  // microseconds between batches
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
            if (pause > 0) ::usleep(static_cast<useconds_t>(pause));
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
                } else if (line == "change" && mode == "lose-a-fetch") {
                    ++serial;
                    if (!lostOne) loseNextFetch = true;
                    if (announce(bus) < 0) return 1;
                } else if (line.starts_with("flood") && mode == "flood") {
                    pause = std::atol(line.c_str() + 5);
                    // sd-bus asks for 8 MiB of send buffer: a reply behind
                    // that much of a flood would wait for the daemon to
                    // relay all of it.
                    const int room = 128 * 1024;
                    (void)::setsockopt(sd_bus_get_fd(bus), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
                    flooding = true;
                }
            }
        }
    }
}
