// Stand-in for the Core Graphics window list: one dictionary per window,
// front to back, with the keys below.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;

#define kCGNullWindowID ((CGWindowID)0)

enum : CGWindowListOption {
    kCGWindowListOptionAll = 0,
    kCGWindowListOptionOnScreenOnly = 1 << 0,
    kCGWindowListExcludeDesktopElements = 1 << 4,
};

extern const CFStringRef kCGWindowNumber;     // number: the window's id
extern const CFStringRef kCGWindowLayer;      // number: 0 for normal application windows
extern const CFStringRef kCGWindowName;       // string, optional: the title
extern const CFStringRef kCGWindowOwnerName;  // string, optional: the owning application's name
extern const CFStringRef kCGWindowOwnerPID;   // number, optional here: the owning process

// The caller releases the array. Null when there is no window server.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

#ifdef __cplusplus
}
#endif
