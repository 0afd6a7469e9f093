// The atoms the window list uses, each named once. The window properties
// table drives both the requests that read a window and what a change of
// one of them means when its PropertyNotify comes in: a new property is
// one line here (and one use in x11_window_record.cpp).
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace x11 {

// Property types and other atoms read but never watched.
// X(id, atom name)
#define X11_PLAIN_ATOMS(X)           \
    X(utf8String, "UTF8_STRING")     \
    X(string, "STRING")              \
    X(compoundText, "COMPOUND_TEXT") \
    X(cardinal, "CARDINAL")          \
    X(atom, "ATOM")                  \
    X(window, "WINDOW")

// Properties of the root window; a change to any of them means a full read.
// X(id, atom name)
#define X11_ROOT_PROPERTIES(X)                            \
    X(netSupportingWmCheck, "_NET_SUPPORTING_WM_CHECK")   \
    X(netClientListStacking, "_NET_CLIENT_LIST_STACKING") \
    X(netClientList, "_NET_CLIENT_LIST")

// What a change of a window's property means for the copy.
enum class PropertyChange {
    reread,   // the window's record is read again
    rebuild,  // which windows are listed may change: a full read
};

// Properties read of every listed window, in the order they are asked for.
// X(id, atom name, type asked for (an atom id, or anyType), longs read at most, a change means)
#define X11_WINDOW_PROPERTIES(X)                                                            \
    X(netWmName, "_NET_WM_NAME", anyType, kTextLongs, PropertyChange::reread)               \
    X(wmName, "WM_NAME", anyType, kTextLongs, PropertyChange::reread)                       \
    X(wmClass, "WM_CLASS", anyType, kClassLongs, PropertyChange::reread)                    \
    X(netWmPid, "_NET_WM_PID", cardinal, 1, PropertyChange::reread)                         \
    X(wmClientMachine, "WM_CLIENT_MACHINE", anyType, 64, PropertyChange::reread)            \
    X(netWmWindowType, "_NET_WM_WINDOW_TYPE", atom, kAtomListLongs, PropertyChange::reread) \
    X(wmState, "WM_STATE", wmState, 2, PropertyChange::rebuild)

// The EWMH window types we tell apart, in no order (a window's own list
// gives the preference). X(X11WindowType enumerator, atom name)
#define X11_WINDOW_TYPES(X)                              \
    X(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP")            \
    X(dock, "_NET_WM_WINDOW_TYPE_DOCK")                  \
    X(toolbar, "_NET_WM_WINDOW_TYPE_TOOLBAR")            \
    X(menu, "_NET_WM_WINDOW_TYPE_MENU")                  \
    X(utility, "_NET_WM_WINDOW_TYPE_UTILITY")            \
    X(splash, "_NET_WM_WINDOW_TYPE_SPLASH")              \
    X(dialog, "_NET_WM_WINDOW_TYPE_DIALOG")              \
    X(dropdownMenu, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") \
    X(popupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU")       \
    X(tooltip, "_NET_WM_WINDOW_TYPE_TOOLTIP")            \
    X(notification, "_NET_WM_WINDOW_TYPE_NOTIFICATION")  \
    X(combo, "_NET_WM_WINDOW_TYPE_COMBO")                \
    X(dnd, "_NET_WM_WINDOW_TYPE_DND")                    \
    X(normal, "_NET_WM_WINDOW_TYPE_NORMAL")

// Property reads are bounded so that a hostile client cannot make us
// allocate without limit; titles up to 16 MiB are kept whole.
constexpr std::uint32_t kTextLongs = 4u << 20;
constexpr std::uint32_t kClassLongs = 1u << 16;
constexpr std::uint32_t kAtomListLongs = 1024;
constexpr std::uint32_t kListLongs = 1u << 16;

enum AtomId : std::size_t {
#define X11_ATOM_ID(id, ...) id,
#define X11_TYPE_ATOM_ID(type, name) type##WindowType,
    X11_PLAIN_ATOMS(X11_ATOM_ID) X11_ROOT_PROPERTIES(X11_ATOM_ID) X11_WINDOW_PROPERTIES(X11_ATOM_ID)
        X11_WINDOW_TYPES(X11_TYPE_ATOM_ID) atomCount,
    anyType = atomCount,  // asks for a property of any type (XCB_GET_PROPERTY_TYPE_ANY)
#undef X11_TYPE_ATOM_ID
#undef X11_ATOM_ID
};

constexpr std::array<const char*, atomCount> kAtomNames = {
#define X11_ATOM_NAME(id, name, ...) name,
    X11_PLAIN_ATOMS(X11_ATOM_NAME) X11_ROOT_PROPERTIES(X11_ATOM_NAME) X11_WINDOW_PROPERTIES(X11_ATOM_NAME)
        X11_WINDOW_TYPES(X11_ATOM_NAME)
#undef X11_ATOM_NAME
};

// The values the server gave these names on one connection.
using Atoms = std::array<xcb_atom_t, atomCount>;

struct WindowPropertySpec {
    AtomId property;
    AtomId type;
    std::uint32_t longs;
    PropertyChange change;
};

enum WindowProperty : std::size_t {
#define X11_PROPERTY_ID(id, ...) id##Property,
    X11_WINDOW_PROPERTIES(X11_PROPERTY_ID) windowPropertyCount,
#undef X11_PROPERTY_ID
};

constexpr std::array<WindowPropertySpec, windowPropertyCount> kWindowProperties = {{
#define X11_PROPERTY_SPEC(id, name, type, longs, change) {id, type, longs, change},
    X11_WINDOW_PROPERTIES(X11_PROPERTY_SPEC)
#undef X11_PROPERTY_SPEC
}};

}  // namespace x11
