// One window as every window-list backend hands it up: plain data, which one
// place (window_array.h) turns into the CoreFoundation list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct WindowEntry {
    std::uint32_t number = 0;
    std::int32_t layer = 0;            // 0 for ordinary application windows
    std::optional<std::string> title;  // valid UTF-8
    std::optional<std::string> owner;  // valid UTF-8
    std::optional<int> pid;            // of a process on this host
    bool onScreen = true;              // false when minimised or unmapped
    bool desktopElement = false;       // the desktop window itself

    bool operator==(const WindowEntry&) const = default;
};

// A backend's list, front first. Immutable once handed up: a backend whose
// list did not change hands up the same object again, so that its answer can
// be handed out again too.
using WindowEntries = std::shared_ptr<const std::vector<WindowEntry>>;
