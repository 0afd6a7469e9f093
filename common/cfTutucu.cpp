#include "common/cfTutucu.h"

std::string metin(CFStringRef yazi) {
    // A character UTF-8 cannot hold (a lone UTF-16 surrogate, which macOS
    // strings may carry) becomes '?' instead of cutting the text short.
    constexpr UInt8 yerine = '?';
    const CFRange hepsi = CFRangeMake(0, CFStringGetLength(yazi));
    CFIndex gereken = 0;
    CFStringGetBytes(yazi, hepsi, kCFStringEncodingUTF8, yerine, false, nullptr, 0, &gereken);
    if (gereken <= 0) return {};
    std::string sonuc(static_cast<std::size_t>(gereken), '\0');
    CFIndex yazilan = 0;
    CFStringGetBytes(yazi, hepsi, kCFStringEncodingUTF8, yerine, false, reinterpret_cast<UInt8*>(sonuc.data()), gereken,
                     &yazilan);
    sonuc.resize(static_cast<std::size_t>(yazilan));
    return sonuc;
}
