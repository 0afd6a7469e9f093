// Arbitrary bytes as sway's GET_TREE reply: the reader never passes its
// bounds, every text that comes out is valid UTF-8 within its limit, and
// the views' pairing with toplevels like them (in the opposite order, every
// other one missing) gives each view to at most one toplevel.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "focus_order.h"
#include "utf8_text.h"

using namespace wayland;  // the service's insides, which this file reaches

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto views = focusOrderFromTree(bytes);
    if (!views) return 0;
    if (views->size() > 64 * 1024) std::abort();
    std::vector<AnnouncedToplevel> toplevels;
    for (std::size_t i = views->size(); i-- > 0;) {
        const FocusView& view = (*views)[i];
        if (!isValidUtf8(view.title) || !isValidUtf8(view.appId)) std::abort();
        if (view.title.size() > 16 * 1024 || view.appId.size() > 16 * 1024) std::abort();
        if (i % 2 == 0) toplevels.push_back({view.title, view.appId, view.focused});
    }
    const auto pairs = matchViews(toplevels, *views);
    if (pairs.size() != toplevels.size()) std::abort();
    std::vector<bool> taken(views->size(), false);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!pairs[i]) continue;
        if (*pairs[i] >= views->size() || taken[*pairs[i]]) std::abort();
        taken[*pairs[i]] = true;
        const FocusView& view = (*views)[*pairs[i]];
        if (view.title != toplevels[i].title || view.appId != toplevels[i].appId) std::abort();
    }
    return 0;
}
