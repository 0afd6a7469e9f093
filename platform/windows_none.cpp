// Window list for systems without a supported window server: there is none.
#include <CoreGraphics/CGWindow.h>

extern "C" CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption, CGWindowID) { return nullptr; }
