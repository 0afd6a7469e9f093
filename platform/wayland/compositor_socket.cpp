#include "compositor_socket.h"

#include <cstdlib>

std::string compositorSocketPath() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string display;
    if (name && *name) {
        display = name;
    } else {
        const char* x11 = std::getenv("DISPLAY");
        if (x11 && *x11) return {};
        display = "wayland-0";
    }
    if (display.front() == '/') return display;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    return std::string(runtime) + "/" + display;
}
