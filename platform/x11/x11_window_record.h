// What the window list keeps of one window, made from the server's replies
// by pure functions: no server is asked here, so any bytes can be fed in
// (tests/x11/x11_window_record_test.cpp, tests/fuzz/x11_record_fuzz.cpp).
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x11_atoms.h"
#include "x11_text.h"

namespace x11 {

// The value of one GetProperty reply.
struct PropertyValue {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string_view bytes;
};

// The value of a GetProperty reply, never reaching past the reply's own
// length whatever its fields claim; nothing when the property is absent.
std::optional<PropertyValue> valueOf(const xcb_get_property_reply_t* reply);

// The 32-bit items of a value of this type and format 32; empty otherwise.
std::vector<std::uint32_t> cardinals(const std::optional<PropertyValue>& value, xcb_atom_t type);

// What GetWindowAttributes says that the list uses.
struct WindowAttributes {
    std::uint8_t mapState = XCB_MAP_STATE_UNMAPPED;
    bool overrideRedirect = false;
    bool inputOnly = false;
    bool operator==(const WindowAttributes&) const = default;
};

// Everything read of one window: its attributes (nothing when it is gone)
// and its properties, in the order of kWindowProperties.
struct WindowReplies {
    std::optional<WindowAttributes> attributes;
    std::array<std::optional<PropertyValue>, windowPropertyCount> properties;
};

struct WindowRecord {
    xcb_window_t id = XCB_NONE;
    WindowAttributes attributes;
    bool iconic = false;
    X11WindowType type = X11WindowType::unset;
    std::optional<std::string> title, classOwner;
    std::optional<int> pid;  // of a client on this host
    bool operator==(const WindowRecord&) const = default;
};

// The record of a window, or nothing when it is gone or shows nothing
// (input-only). `hostname` tells a client on this host, whose pid means
// something here, from a remote one.
std::optional<WindowRecord> windowRecordOf(xcb_window_t id, const WindowReplies& replies, const Atoms& atoms,
                                           std::string_view hostname);

// The title a window gives: _NET_WM_NAME (UTF-8 by definition, whatever
// type it claims, when its bytes are UTF-8), else WM_NAME.
std::optional<std::string> windowTitleOf(const WindowReplies& replies, const Atoms& atoms);

}  // namespace x11
