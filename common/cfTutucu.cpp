#include "common/cfTutucu.h"

std::string metin(CFStringRef yazi) {
    const CFRange hepsi = CFRangeMake(0, CFStringGetLength(yazi));
    CFIndex gereken = 0;
    CFStringGetBytes(yazi, hepsi, kCFStringEncodingUTF8, 0, false, nullptr, 0, &gereken);
    if (gereken <= 0) return {};
    std::string sonuc(static_cast<std::size_t>(gereken), '\0');
    CFIndex yazilan = 0;
    CFStringGetBytes(yazi, hepsi, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(sonuc.data()), gereken,
                     &yazilan);
    sonuc.resize(static_cast<std::size_t>(yazilan));
    return sonuc;
}
