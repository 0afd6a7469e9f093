/*
 * Reads the CoreGraphics window list and returns the titles and owners of its layer-zero windows
 * as two vectors of equal length. A first pass checks every entry and gives up on the whole list
 * if one is malformed; the casts in the second pass rely on it. The strings looked up are borrowed
 * from the list, so they are converted while liste still holds it.
 */
#include "windows/pencereler.h"

#include "common/cfTutucu.h"

#include <CoreGraphics/CGWindow.h>

namespace {

bool sozlukMu(CFTypeRef deger) {
    if (!deger || CFGetTypeID(deger) != CFDictionaryGetTypeID()) return false;
    const auto sozluk = static_cast<CFDictionaryRef>(deger);
    std::vector<const void*> anahtarlar(static_cast<std::size_t>(CFDictionaryGetCount(sozluk)));
    // Passing null for the values fetches the keys alone.
    CFDictionaryGetKeysAndValues(sozluk, anahtarlar.data(), nullptr);
    for (const void* anahtar : anahtarlar)
        if (!anahtar || CFGetTypeID(anahtar) != CFStringGetTypeID()) return false;
    return true;
}

CFStringRef yaziDegeri(CFDictionaryRef sozluk, CFStringRef anahtar) {
    const void* deger = CFDictionaryGetValue(sozluk, anahtar);
    if (!deger || CFGetTypeID(deger) != CFStringGetTypeID()) return nullptr;
    return static_cast<CFStringRef>(deger);
}

bool normalKatman(CFDictionaryRef sozluk) {
    const void* deger = CFDictionaryGetValue(sozluk, kCGWindowLayer);
    if (!deger || CFGetTypeID(deger) != CFNumberGetTypeID()) return false;
    SInt64 katman = 0;
    // A missing or non-numeric layer is not normal, and neither is 0.5, since a lossy conversion
    // returns false.
    return CFNumberGetValue(static_cast<CFNumberRef>(deger), kCFNumberSInt64Type, &katman) && katman == 0;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> pencereBasliklari() {
    // On-screen windows are not asked for specially, so off-screen ones are listed too.
    cfTutucu<CFArrayRef> liste(CGWindowListCopyWindowInfo(kCGWindowListExcludeDesktopElements, kCGNullWindowID));
    if (!liste || CFGetTypeID(liste.get()) != CFArrayGetTypeID()) return {};
    const CFIndex sayi = CFArrayGetCount(liste.get());
    // One malformed entry means the list as a whole cannot be trusted.
    for (CFIndex i = 0; i < sayi; ++i)
        if (!sozlukMu(CFArrayGetValueAtIndex(liste.get(), i))) return {};

    std::vector<std::string> basliklar, sahipler;
    for (CFIndex i = 0; i < sayi; ++i) {
        const auto pencere = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(liste.get(), i));
        if (!normalKatman(pencere)) continue;
        const CFStringRef baslik = yaziDegeri(pencere, kCGWindowName);
        if (!baslik || CFStringGetLength(baslik) == 0) continue;
        const CFStringRef sahip = yaziDegeri(pencere, kCGWindowOwnerName);
        basliklar.push_back(metin(baslik));
        // An unknown owner still adds an entry, which keeps both vectors aligned by index.
        sahipler.push_back(sahip ? metin(sahip) : std::string());
    }
    return {std::move(basliklar), std::move(sahipler)};
}
