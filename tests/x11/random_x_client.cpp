/*
 * Changes windows at random over one xcb connection and tells, over another, whether the root saw
 * anything. A step draws an operation and a window, sends the requests, and ends with a round trip
 * so that the server has finished them. The generator, the window ids and the atoms carry over
 * from step to step. A look at the root taken after a step therefore counts the events which that
 * step caused there.
 */
#include "x11/random_x_client.h"

#include <unistd.h>

#include <cstdlib>

RandomClient::RandomClient(const XServer& server, std::uint32_t seed) : random_(seed) {
    c_ = xcb_connect(server.display().c_str(), nullptr);
    // A failed connection leaves screen_ null, which is what ready() tests; xcb_connect still
    // returns an object for the destructor to disconnect.
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // Names looked up in atoms_ later must be in this list: operator[] would quietly add a missing
    // one as atom 0.
    for (const char* name : {"_NET_WM_NAME", "UTF8_STRING", "COMPOUND_TEXT", "WM_STATE", "WM_CHANGE_STATE",
                             "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"})
        atoms_[name] = atom(name);
}

std::string RandomClient::step() {
    // With no window left only a create is possible, and the short circuit keeps the modulo below
    // from dividing by zero.
    const unsigned op = windows_.empty() ? 0 : random_() % 11;
    const xcb_window_t w = windows_.empty() ? XCB_NONE : windows_[random_() % windows_.size()];
    std::string what;
    switch (op) {
        case 0: what = create(); break;
        case 1:
        case 2: what = setTitle(w); break;
        case 3:
            xcb_delete_property(c_, w, random_() % 2 ? atoms_["_NET_WM_NAME"] : xcb_atom_t{XCB_ATOM_WM_NAME});
            what = "delete a title";
            break;
        case 4: xcb_map_window(c_, w), what = "map"; break;
        case 5: xcb_unmap_window(c_, w), what = "unmap"; break;
        case 6: what = iconify(w); break;
        case 7: {
            const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, above);
            what = "raise";
            break;
        }
        case 8:
            xcb_destroy_window(c_, w);
            std::erase(windows_, w);
            what = "destroy";
            break;
        case 9: {
            // Into another window of ours, or back to the root.
            const xcb_window_t parent = random_() % 2 ? screen_->root : windows_[random_() % windows_.size()];
            // The draw can pick w itself, which the server would refuse as its own parent; the
            // step then moves nothing but still reports a reparent.
            if (parent != w) xcb_reparent_window(c_, w, parent, 5, 5);
            what = "reparent";
            break;
        }
        case 10: what = setOther(w); break;
    }
    // A step adds at most one window, so removing the oldest once holds the list at 24.
    if (windows_.size() > 24) {
        xcb_destroy_window(c_, windows_.front());
        windows_.erase(windows_.begin());
    }
    // The server handles a connection's requests in order, so this reply proves that those sent
    // above were processed; waiting for it also flushes xcb's buffer.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return what;
}

xcb_atom_t RandomClient::atom(const std::string& name) { return internAtom(c_, name); }

void RandomClient::set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                       const std::string& bytes) {
    // The protocol counts elements, not bytes: 8 bytes are 8 elements at format 8 but 2 at format
    // 32. A format below 8 would divide by zero.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, format,
                        static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
}

std::string RandomClient::create() {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(random_() % 300),
                      static_cast<std::int16_t>(random_() % 300), 60, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("r\0Random\0", 9));
    windows_.push_back(w);
    setTitle(w);
    if (random_() % 4) xcb_map_window(c_, w);
    return "create";
}

std::string RandomClient::setTitle(xcb_window_t w) {
    // The running number makes each title differ from those before it, so setting one really
    // changes the text.
    const std::string n = std::to_string(++titles_);
    switch (random_() % 3) {
        case 0:
            set(w, atoms_["_NET_WM_NAME"], atoms_["UTF8_STRING"], 8, "t\xc3\xa9st \xf0\x9f\x93\x9e " + n);
            return "UTF-8 title";
        case 1: set(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "caf\xe9 " + n); return "Latin-1 title";
        default:
            set(w, XCB_ATOM_WM_NAME, atoms_["COMPOUND_TEXT"], 8, "na\xefve \x1b%G\xe2\x9c\x93\x1b%@ " + n);
            return "compound title";
    }
}

std::string RandomClient::iconify(xcb_window_t w) {
    // As a client asks its manager; without one, the state is the client's word.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = atoms_["WM_CHANGE_STATE"];
    message.data.data32[0] = 3;  // IconicState
    // The event goes to clients that selected these masks on the root, as a window manager does.
    // xcb reads 32 bytes from the pointer, exactly the size of this struct.
    xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    if (random_() % 2) {
        const std::uint32_t state[] = {3, 0};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["WM_STATE"], atoms_["WM_STATE"], 32, 2, state);
    }
    return "iconify";
}

std::string RandomClient::setOther(xcb_window_t w) {
    switch (random_() % 3) {
        case 0: {
            const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["_NET_WM_PID"], XCB_ATOM_CARDINAL, 32, 1, &pid);
            xcb_delete_property(c_, w, XCB_ATOM_WM_CLASS);
            return "pid, no class";
        }
        case 1: {
            const std::uint32_t dock = atoms_["_NET_WM_WINDOW_TYPE_DOCK"];
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_["_NET_WM_WINDOW_TYPE"], XCB_ATOM_ATOM, 32, 1,
                                &dock);
            return "dock type";
        }
        // The explicit length keeps the null between instance and class name and the one at the
        // end; a plain C string would stop after the "o".
        default: set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, std::string("o\0Other\0", 8)); return "class";
    }
}

RootActivity::RootActivity(const XServer& server) {
    c_ = xcb_connect(server.display().c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
    // Waits until the server has applied the mask and discards what came meanwhile, so the first
    // real look starts from nothing.
    quiet();
}

bool RootActivity::quiet() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    bool none = true;
    // The round trip has already brought earlier events into xcb's queue, so polling need not
    // block. The loop empties the queue even after the first event, or leftovers would count
    // against the next call.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        none = false;
        std::free(event);
    }
    return none;
}
