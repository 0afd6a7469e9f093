// The one place where window entries become the macOS window list.
#pragma once

#include <CoreGraphics/CGWindow.h>

#include <vector>

#include "window_entry.h"

namespace window_server {

// The macOS window level of each kind. Level 0 is the only one the window
// survey keeps, so every window that is not an ordinary application window
// lands elsewhere.
std::int32_t windowLevel(WindowKind kind);

// The windows as CGWindowListCopyWindowInfo describes them, in order, with
// the option's filters applied; null only when out of memory. The caller
// releases it.
CFArrayRef copyWindowArray(const std::vector<WindowEntry>& windows, CGWindowListOption option);

// Hands out the same array again while the entries are the same object and
// the option the same: an unchanged list costs no new objects.
class WindowArrayCache {
public:
    WindowArrayCache() = default;
    ~WindowArrayCache();
    WindowArrayCache(const WindowArrayCache&) = delete;
    WindowArrayCache& operator=(const WindowArrayCache&) = delete;

    // As copyWindowArray; the caller releases it.
    CFArrayRef copy(const WindowEntries& windows, CGWindowListOption option);
    // Lets go of the array kept.
    void clear();

private:
    WindowEntries entries_;
    CGWindowListOption option_ = 0;
    CFArrayRef array_ = nullptr;
};

}  // namespace window_server
