// Pure decoding of X11 window properties into what the window list holds:
// titles and class names as UTF-8, and a window's kind from its EWMH role.
// Nothing here talks to a server, so every function can be fed any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "window_entry.h"

namespace x11 {

// The property types that carry text in titles and class names.
enum class X11TextType {
    utf8,          // UTF8_STRING
    latin1,        // STRING (ISO 8859-1 by ICCCM)
    compoundText,  // COMPOUND_TEXT
    other,         // anything else: not text we can read
};

// The first element of a text property (elements are separated by NUL),
// as valid UTF-8; invalid sequences become U+FFFD. Nothing for a type we
// cannot read.
std::optional<std::string> x11Text(X11TextType type, std::string_view bytes);

// True when every byte is below 0x80.
bool isAscii(std::string_view bytes);

// ISO 8859-1 bytes as UTF-8; every byte is a character.
std::string latin1ToUtf8(std::string_view bytes);

// The ASCII and Latin-1 parts of COMPOUND_TEXT (plus its UTF-8 segments),
// as UTF-8. Each run of characters in any other character set becomes one
// U+FFFD, so a title never silently loses its place-holders.
std::string compoundTextToUtf8(std::string_view bytes);

// The class part of WM_CLASS ("instance\0class\0"), still in the property's
// encoding; nothing when there is no non-empty class part.
std::optional<std::string_view> wmClassClassPart(std::string_view bytes);

// What a window is for, from _NET_WM_WINDOW_TYPE (its first known entry).
enum class X11WindowType {
    unset,
    normal,
    dialog,
    utility,
    toolbar,
    splash,
    menu,  // a torn-off menu
    dropdownMenu,
    popupMenu,
    tooltip,
    notification,
    combo,
    dnd,
    dock,
    desktop,
};

struct X11WindowRole {
    X11WindowType type = X11WindowType::unset;
    bool overrideRedirect = false;  // placed by the client itself, unmanaged
};

// What kind of window the type and placement say it is.
WindowKind x11WindowKind(const X11WindowRole& role);

}  // namespace x11
