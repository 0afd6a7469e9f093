#include "x11_setup_reply.h"

namespace x11 {

std::optional<xcb_window_t> rootOfSoundSetup(const xcb_setup_t* setup, std::size_t size, int screen) {
    if (!setup || size < sizeof(xcb_setup_t) || screen < 0 || screen >= setup->roots_len) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(setup);
    std::size_t at = sizeof(xcb_setup_t) + ((static_cast<std::size_t>(setup->vendor_len) + 3) & ~std::size_t{3}) +
                     std::size_t{setup->pixmap_formats_len} * sizeof(xcb_format_t);
    if (at > size) return std::nullopt;
    std::optional<xcb_window_t> root;
    for (int i = 0; i < setup->roots_len; ++i) {
        if (size - at < sizeof(xcb_screen_t)) return std::nullopt;
        const auto* each = reinterpret_cast<const xcb_screen_t*>(bytes + at);
        if (i == screen) root = each->root;
        at += sizeof(xcb_screen_t);
        for (int d = 0; d < each->allowed_depths_len; ++d) {
            if (size - at < sizeof(xcb_depth_t)) return std::nullopt;
            const auto* depth = reinterpret_cast<const xcb_depth_t*>(bytes + at);
            at += sizeof(xcb_depth_t);
            const std::size_t visuals = std::size_t{depth->visuals_len} * sizeof(xcb_visualtype_t);
            if (size - at < visuals) return std::nullopt;
            at += visuals;
        }
    }
    // Every part is a multiple of four bytes, so a true reply ends exactly here.
    if (at != size) return std::nullopt;
    return root;
}

}  // namespace x11
