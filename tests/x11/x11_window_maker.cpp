// Test helper: creates X11 windows with chosen properties and keeps them
// until its standard input ends.
//
// One window description a line, then "go". A description is words of
// key=value; text values are hex so that any bytes can be given:
//   net_wm_name=HEX      _NET_WM_NAME, type UTF8_STRING
//   wm_name=HEX          WM_NAME, type wm_name_type (default STRING)
//   wm_name_type=NAME    STRING, UTF8_STRING, COMPOUND_TEXT, ...
//   class=HEX            WM_CLASS bytes as given ("instance\0class\0")
//   pid=N|self           _NET_WM_PID
//   machine=HEX          WM_CLIENT_MACHINE
//   type=A,B             _NET_WM_WINDOW_TYPE_A, _NET_WM_WINDOW_TYPE_B
//   state=A,B            _NET_WM_STATE_A, ... (before mapping)
//   override=1           override-redirect
//   map=0                leave unmapped
//   iconic=1             ask to start minimised (WM_HINTS initial state)
//   desktop=N            _NET_WM_DESKTOP before mapping
//   count=N              N such windows, " <index>" appended to _NET_WM_NAME
//   raw=ATOM:TYPE:FORMAT:HEX   any property, any type and format
// After "go" the windows are created and mapped in order, and when a window
// manager runs, the helper waits until it manages every mapped window that
// it should (under a manager without EWMH, such as twm: until each has its
// WM_STATE). It then writes "ready ID..." (creation order, decimal).
// "churn" instead of "go" keeps creating and destroying titled windows
// until input ends, to race with readers; "flood" keeps rewriting the
// title of one window (up to 256 KiB long) as fast as it can, "retitle"
// does so with short titles (far more events), and "burst"
// keeps creating and mapping 10 000 windows and destroying them at once.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

xcb_connection_t* connection;
xcb_screen_t* screen;

[[noreturn]] void fail(const std::string& why) {
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

xcb_atom_t atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!reply) fail("intern " + name);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

void setProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format, const std::string& bytes) {
    const uint32_t units = static_cast<uint32_t>(bytes.size() / (format / 8));
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, w, property, type, format, units, bytes.data());
}

void setCardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::vector<uint32_t>& values) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, w, property, type, 32, static_cast<uint32_t>(values.size()),
                        values.data());
}

struct WindowDescription {
    std::map<std::string, std::string> fields;
    std::vector<std::string> raw;
};

WindowDescription parse(const std::string& line) {
    WindowDescription d;
    for (const std::string& word : split(line, ' ')) {
        if (word.empty()) continue;
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos) fail("bad word " + word);
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "raw")
            d.raw.push_back(value);
        else
            d.fields[key] = value;
    }
    return d;
}

struct MadeWindow {
    xcb_window_t id;
    bool expectManaged;
    bool iconic;
};

MadeWindow create(const WindowDescription& d, int index) {
    auto field = [&](const std::string& key) -> const std::string* {
        const auto it = d.fields.find(key);
        return it == d.fields.end() ? nullptr : &it->second;
    };
    const xcb_window_t w = xcb_generate_id(connection);
    const bool override = field("override") && *field("override") == "1";
    const uint32_t values[] = {screen->white_pixel, override ? 1u : 0u};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>(10 + index % 50),
                      static_cast<int16_t>(10 + index % 50), 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (const std::string* v = field("net_wm_name")) {
        std::string title = unhex(*v);
        if (field("count")) title += " " + std::to_string(index);
        setProperty(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title);
    }
    if (const std::string* v = field("wm_name")) {
        const std::string* type = field("wm_name_type");
        setProperty(w, XCB_ATOM_WM_NAME, type ? atom(*type) : xcb_atom_t{XCB_ATOM_STRING}, 8, unhex(*v));
    }
    if (const std::string* v = field("class")) setProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, unhex(*v));
    if (const std::string* v = field("machine"))
        setProperty(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, unhex(*v));
    if (const std::string* v = field("pid"))
        setCardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                     {*v == "self" ? static_cast<uint32_t>(getpid()) : static_cast<uint32_t>(std::stoul(*v))});
    if (const std::string* v = field("type")) {
        std::vector<uint32_t> types;
        for (const std::string& t : split(*v, ',')) types.push_back(atom("_NET_WM_WINDOW_TYPE_" + t));
        setCardinals(w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, types);
    }
    if (const std::string* v = field("state")) {
        std::vector<uint32_t> states;
        for (const std::string& s : split(*v, ',')) states.push_back(atom("_NET_WM_STATE_" + s));
        setCardinals(w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, states);
    }
    // A position of the user's own choosing spares the window manager its
    // placement search, which makes a thousand windows slow to manage.
    setCardinals(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                 {1 | 4, static_cast<uint32_t>(10 + index % 50), static_cast<uint32_t>(10 + index % 50), 120, 80, 0, 0,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const bool iconic = field("iconic") && *field("iconic") == "1";
    if (iconic) {
        // WM_HINTS: flags (StateHint), input, initial_state (IconicState), then unused fields.
        setCardinals(w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, {2, 0, 3, 0, 0, 0, 0, 0, 0});
    }
    if (const std::string* v = field("desktop"))
        setCardinals(w, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, {static_cast<uint32_t>(std::stoul(*v))});
    for (const std::string& r : d.raw) {
        const std::vector<std::string> parts = split(r, ':');
        if (parts.size() < 3) fail("bad raw " + r);
        const int format = std::stoi(parts[2]);
        const std::string bytes = parts.size() > 3 ? unhex(parts[3]) : "";
        setProperty(w, atom(parts[0]), atom(parts[1]), static_cast<uint8_t>(format), bytes);
    }
    const bool mapped = !(field("map") && *field("map") == "0");
    if (mapped) xcb_map_window(connection, w);
    return {w, mapped && !override, iconic};
}

std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t property) {
    std::vector<uint32_t> out;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!reply) return out;
    if (reply->format == 32) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        out.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
}

bool windowManagerRuns() {
    const std::vector<uint32_t> check = cardinals(screen->root, atom("_NET_SUPPORTING_WM_CHECK"));
    return !check.empty() && check[0] != 0;
}

// A manager without EWMH (twm) still redirects the root's structure.
bool plainManagerRuns() {
    xcb_get_window_attributes_reply_t* root =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, screen->root), nullptr);
    const bool redirected = root && (root->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    std::free(root);
    return redirected;
}

// Until every window the manager should take has the ICCCM state it asked for.
void awaitStates(const std::vector<MadeWindow>& windows) {
    const xcb_atom_t wmState = atom("WM_STATE");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20) + std::chrono::milliseconds(50) * windows.size();
    std::string missing;
    while (std::chrono::steady_clock::now() < deadline) {
        missing.clear();
        for (std::size_t i = 0; i < windows.size() && missing.empty(); ++i) {
            if (!windows[i].expectManaged) continue;
            const std::vector<uint32_t> state = cardinals(windows[i].id, wmState);
            if (state.empty() || state[0] != (windows[i].iconic ? 3u : 1u))
                missing = "window " + std::to_string(i) + " not managed";
        }
        if (missing.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail(missing);
}

// Until every window the manager should take is in its client list with
// the ICCCM state it asked for.
void awaitManagement(const std::vector<MadeWindow>& windows) {
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST"), wmState = atom("WM_STATE");
    // Openbox needs time that grows faster than the number of windows.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20) + std::chrono::milliseconds(150) * windows.size();
    std::string missing;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<uint32_t> clients = cardinals(screen->root, clientList);
        missing.clear();
        for (std::size_t i = 0; i < windows.size() && missing.empty(); ++i) {
            const MadeWindow& m = windows[i];
            if (!m.expectManaged) continue;
            bool listed = false;
            for (uint32_t c : clients) listed = listed || c == m.id;
            const std::vector<uint32_t> state = cardinals(m.id, wmState);
            // Openbox gives a window on another desktop no WM_STATE until it
            // is shown, so only a minimised one is held to its state.
            const bool settled = !m.iconic || (!state.empty() && state[0] == 3);
            if (!listed || !settled)
                missing = "window " + std::to_string(i) + (listed ? " in the wrong state" : " not managed");
        }
        if (missing.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail(missing);
}

// One round trip: the server has handled everything sent before it.
void roundTrip() { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

bool inputEnded(int timeoutMs) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[256];
    return ::read(0, buffer, sizeof buffer) <= 0;
}

void churn() {
    const xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    std::printf("ready\n");
    std::fflush(stdout);
    for (unsigned round = 0; !inputEnded(0); ++round) {
        std::vector<xcb_window_t> windows;
        for (int i = 0; i < 20; ++i) {
            const xcb_window_t w = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 50, 50, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            setProperty(w, name, utf8, 8, "churn " + std::to_string(round));
            setProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("churn\0Churn\0", 12));
            xcb_map_window(connection, w);
            windows.push_back(w);
        }
        xcb_flush(connection);
        for (xcb_window_t w : windows) xcb_destroy_window(connection, w);
        // Let a window manager keep up, so that it still manages others.
        roundTrip();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (xcb_connection_has_error(connection)) return;
    }
}

// The one mapped window a flood retitles; says "ready" once it is mapped.
xcb_window_t floodWindow() {
    const xcb_window_t w = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    setProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("flood\0Flood\0", 12));
    xcb_map_window(connection, w);
    roundTrip();
    std::printf("ready\n");
    std::fflush(stdout);
    return w;
}

void flood() {
    const xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    const xcb_window_t w = floodWindow();
    for (unsigned round = 0; !inputEnded(0) && !xcb_connection_has_error(connection); ++round) {
        std::string title = "flood " + std::to_string(round);
        title.resize(title.size() + (round * 7919u) % (256u << 10), 'x');
        setProperty(w, name, utf8, 8, title);
        // Kept in step with the server so that its queue stays short.
        if (round % 16 == 0) roundTrip();
    }
}

// Short titles, as a client renaming its window in a loop does: each
// change costs the server little, so the events come as fast as it can
// make them.
void retitle() {
    const xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    const xcb_window_t w = floodWindow();
    for (unsigned round = 0; !xcb_connection_has_error(connection); ++round) {
        setProperty(w, name, utf8, 8, "retitled " + std::to_string(round));
        if (round % 1024 == 0) {
            if (inputEnded(0)) break;
            roundTrip();
        }
    }
}

void burst() {
    std::printf("ready\n");
    std::fflush(stdout);
    while (!inputEnded(0) && !xcb_connection_has_error(connection)) {
        std::vector<xcb_window_t> windows(10000);
        for (xcb_window_t& w : windows) {
            w = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(connection, w);
        }
        for (xcb_window_t w : windows) xcb_destroy_window(connection, w);
        roundTrip();
    }
}

}  // namespace

int main() {
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) fail("cannot connect");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    screen = it.data;

    std::vector<WindowDescription> descriptions;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "churn" || line == "flood" || line == "retitle" || line == "burst") {
            if (line == "churn") churn();
            if (line == "flood") flood();
            if (line == "retitle") retitle();
            if (line == "burst") burst();
            xcb_disconnect(connection);
            return 0;
        }
        if (line != "go") {
            descriptions.push_back(parse(line));
            continue;
        }
        std::vector<MadeWindow> windows;
        for (const WindowDescription& d : descriptions) {
            const auto count = d.fields.count("count") ? std::stoi(d.fields.at("count")) : 1;
            for (int i = 0; i < count; ++i) windows.push_back(create(d, i));
        }
        descriptions.clear();
        roundTrip();
        if (xcb_connection_has_error(connection)) fail("connection lost");
        if (windowManagerRuns())
            awaitManagement(windows);
        else if (plainManagerRuns())
            awaitStates(windows);
        std::string ready = "ready";
        for (const MadeWindow& m : windows) ready += " " + std::to_string(m.id);
        std::printf("%s\n", ready.c_str());
        std::fflush(stdout);
    }
    xcb_disconnect(connection);
    return 0;
}
