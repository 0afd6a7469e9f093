#include "shell_listing.h"

#include <string>
#include <string_view>
#include <utility>

#include "utf8_text.h"

namespace gnome_shell {

namespace {

constexpr const char* kWindowFields = "tsssibsbb";

std::string boundedText(const char* text) { return boundedUtf8(text, kMostWindowTextBytes); }

// What kind of window each of the extension's type names is, as for X11
// (docs/linux-windows.md).
WindowKind kindOf(std::string_view type) {
    if (type == "desktop") return WindowKind::desktop;
    if (type == "menu" || type == "splash") return WindowKind::floating;
    if (type == "dock") return WindowKind::dock;
    if (type == "notification") return WindowKind::status;
    if (type == "dropdown-menu" || type == "popup-menu" || type == "combo" || type == "override-other")
        return WindowKind::popUpMenu;
    if (type == "tooltip") return WindowKind::help;
    if (type == "dnd") return WindowKind::dragging;
    return WindowKind::normal;  // normal, dialogs, toolbars, utilities, and types to come
}

}  // namespace

bool readListing(sd_bus_message* message, Listing& listing) {
    if (sd_bus_message_read(message, "t", &listing.serial) < 0) return false;
    if (sd_bus_message_enter_container(message, 'a', "(tsssibsbb)") <= 0) return false;
    for (;;) {
        const int entered = sd_bus_message_enter_container(message, 'r', kWindowFields);
        if (entered < 0) return false;
        if (entered == 0) break;
        std::uint64_t id = 0;
        const char *title = nullptr, *wmClass = nullptr, *appId = nullptr, *type = nullptr;
        std::int32_t pid = 0;
        int focused = 0, skipTaskbar = 0, minimized = 0;
        if (sd_bus_message_read(message, kWindowFields, &id, &title, &wmClass, &appId, &pid, &focused, &type,
                                &skipTaskbar, &minimized) < 0 ||
            sd_bus_message_exit_container(message) < 0)
            return false;
        if (listing.windows.size() >= kMostWindows) continue;  // the front ones are kept
        WindowEntry entry;
        entry.number = static_cast<std::uint32_t>(id ^ (id >> 32));
        entry.title = boundedText(title);
        std::string owner = boundedText(wmClass);
        if (owner.empty()) {
            owner = boundedText(appId);
            if (owner.size() > 8 && owner.ends_with(".desktop")) owner.resize(owner.size() - 8);
        }
        if (!owner.empty()) entry.owner = std::move(owner);
        if (pid > 0) entry.pid = pid;
        entry.onScreen = !minimized;
        entry.kind = kindOf(type ? type : "");
        listing.windows.push_back(std::move(entry));
    }
    return sd_bus_message_exit_container(message) >= 0;
}

}  // namespace gnome_shell
