#include "common/utf8.h"

namespace {

struct baytDizisi {
    bool gecerli;
    std::size_t boy;  // bytes of the sequence, or of its maximal faulty prefix
};

// Reads the sequence at bayt[i] after the Unicode table of well-formed byte
// sequences. A faulty one spans its lead byte and the continuation bytes that
// were still acceptable, so one U+FFFD stands for each maximal faulty prefix.
baytDizisi baytDizisiOku(std::string_view bayt, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bayt[i + k]); };
    const std::size_t kalan = bayt.size() - i;
    const unsigned char ilk = b(0);
    if (ilk < 0x80) return {true, 1};
    std::size_t boy;
    unsigned char alt = 0x80, ust = 0xBF;
    if (ilk >= 0xC2 && ilk <= 0xDF) {
        boy = 2;
    } else if (ilk >= 0xE0 && ilk <= 0xEF) {
        boy = 3;
        if (ilk == 0xE0) alt = 0xA0;
        if (ilk == 0xED) ust = 0x9F;  // no surrogates
    } else if (ilk >= 0xF0 && ilk <= 0xF4) {
        boy = 4;
        if (ilk == 0xF0) alt = 0x90;
        if (ilk == 0xF4) ust = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 1};
    }
    if (kalan < 2 || b(1) < alt || b(1) > ust) return {false, 1};
    for (std::size_t k = 2; k < boy; ++k)
        if (k >= kalan || (b(k) & 0xC0) != 0x80) return {false, k};
    return {true, boy};
}

}  // namespace

bool gecerliUtf8(std::string_view bayt) {
    for (std::size_t i = 0; i < bayt.size();) {
        const baytDizisi d = baytDizisiOku(bayt, i);
        if (!d.gecerli) return false;
        i += d.boy;
    }
    return true;
}

std::string utf8Onar(std::string_view bayt) {
    std::string sonuc;
    sonuc.reserve(bayt.size());
    for (std::size_t i = 0; i < bayt.size();) {
        const baytDizisi d = baytDizisiOku(bayt, i);
        if (d.gecerli)
            sonuc.append(bayt.substr(i, d.boy));
        else
            sonuc += "\xEF\xBF\xBD";
        i += d.boy;
    }
    return sonuc;
}

std::string utf16danUtf8(const std::uint16_t* birimler, std::size_t sayi) {
    std::string sonuc;
    sonuc.reserve(sayi * 3);
    for (std::size_t i = 0; i < sayi; ++i) {
        char32_t kod = birimler[i];
        if (kod >= 0xD800 && kod <= 0xDBFF && i + 1 < sayi && birimler[i + 1] >= 0xDC00 && birimler[i + 1] <= 0xDFFF) {
            kod = 0x10000 + ((kod - 0xD800) << 10) + (birimler[i + 1] - 0xDC00u);
            ++i;
        } else if (kod >= 0xD800 && kod <= 0xDFFF) {
            kod = 0xFFFD;  // a lone half of a pair
        }
        if (kod < 0x80) {
            sonuc += static_cast<char>(kod);
        } else if (kod < 0x800) {
            sonuc += static_cast<char>(0xC0 | (kod >> 6));
            sonuc += static_cast<char>(0x80 | (kod & 0x3F));
        } else if (kod < 0x10000) {
            sonuc += static_cast<char>(0xE0 | (kod >> 12));
            sonuc += static_cast<char>(0x80 | ((kod >> 6) & 0x3F));
            sonuc += static_cast<char>(0x80 | (kod & 0x3F));
        } else {
            sonuc += static_cast<char>(0xF0 | (kod >> 18));
            sonuc += static_cast<char>(0x80 | ((kod >> 12) & 0x3F));
            sonuc += static_cast<char>(0x80 | ((kod >> 6) & 0x3F));
            sonuc += static_cast<char>(0x80 | (kod & 0x3F));
        }
    }
    return sonuc;
}
