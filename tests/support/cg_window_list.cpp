#include "support/cg_window_list.h"

#include <CoreGraphics/CGWindow.h>
#include <gtest/gtest.h>

namespace {

std::string utf8Of(CFStringRef text) {
    CFIndex size = 0;
    const CFIndex length = CFStringGetLength(text);
    CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &size);
    std::string out(static_cast<std::size_t>(size), '\0');
    CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), size, &size);
    return out;
}

std::optional<std::int64_t> numberAt(CFDictionaryRef entry, CFStringRef key) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (!value) return std::nullopt;
    EXPECT_EQ(CFGetTypeID(value), CFNumberGetTypeID());
    SInt64 number = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number));
    return number;
}

std::optional<std::string> stringAt(CFDictionaryRef entry, CFStringRef key) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (!value) return std::nullopt;
    EXPECT_EQ(CFGetTypeID(value), CFStringGetTypeID());
    return utf8Of(static_cast<CFStringRef>(value));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ListedWindow& w) {
    return out << "{" << w.number << " layer " << w.layer << " title " << w.title.value_or("(none)") << " owner "
               << w.owner.value_or("(none)") << " pid " << w.pid.value_or(-1) << "}";
}

std::vector<ListedWindow> listedWindows(CFArrayRef list) {
    std::vector<ListedWindow> out;
    if (!list) return out;
    EXPECT_EQ(CFGetTypeID(list), CFArrayGetTypeID());
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        EXPECT_EQ(CFGetTypeID(entry), CFDictionaryGetTypeID());
        ListedWindow w;
        const auto number = numberAt(entry, kCGWindowNumber);
        const auto layer = numberAt(entry, kCGWindowLayer);
        EXPECT_TRUE(number && layer) << "number and layer are always present";
        w.number = static_cast<std::uint32_t>(number.value_or(0));
        w.layer = layer.value_or(0);
        w.title = stringAt(entry, kCGWindowName);
        w.owner = stringAt(entry, kCGWindowOwnerName);
        w.pid = numberAt(entry, kCGWindowOwnerPID);
        out.push_back(w);
    }
    return out;
}

std::vector<std::string> listedTitles(const std::vector<ListedWindow>& windows) {
    std::vector<std::string> titles;
    for (const ListedWindow& w : windows)
        if (w.title) titles.push_back(*w.title);
    return titles;
}
