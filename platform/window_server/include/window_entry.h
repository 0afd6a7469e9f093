// One window as every window-list backend hands it up: plain data, which one
// place (window_array.h) turns into the CoreFoundation list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a compositor's window service keeps at most, whatever it is sent:
// texts are cut at a character boundary, windows past the count let go.
inline constexpr std::size_t kMostWindowTextBytes = 16 * 1024;
inline constexpr std::size_t kMostWindows = 4096;

// What a window is, in terms every windowing service can tell; the one
// builder of the list (window_array.cpp) alone turns it into the macOS
// window level and filters the desktop by it.
enum class WindowKind : std::uint8_t {
    normal,     // application windows, dialogs, toolbars, utilities, and types to come
    desktop,    // the desktop window itself
    floating,   // torn-off menus, splash screens
    dock,       // panels and docks
    status,     // notifications
    popUpMenu,  // menus, combo lists, and pop-ups that place themselves
    help,       // tooltips
    dragging,   // what a drag and drop carries
};

struct WindowEntry {
    std::uint32_t number = 0;
    WindowKind kind = WindowKind::normal;
    std::optional<std::string> title;  // valid UTF-8
    std::optional<std::string> owner;  // valid UTF-8
    std::optional<int> pid;            // of a process on this host
    bool onScreen = true;              // false when minimised or unmapped

    bool operator==(const WindowEntry&) const = default;
};

// A backend's list, front first. Immutable once handed up: a backend whose
// list did not change hands up the same object again, so that its answer can
// be handed out again too.
using WindowEntries = std::shared_ptr<const std::vector<WindowEntry>>;

// The list of a service that answers for the session's windows but failed
// within the call (it stopped answering): one object, handed out each time.
inline const WindowEntries& noWindows() {
    static const WindowEntries empty = std::make_shared<const std::vector<WindowEntry>>();
    return empty;
}
