// UTF-8 checks of the program's own: the report encoder and the surveys.
// The platform never includes common/; it has its own in support/utf8_text.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool gecerliUtf8(std::string_view bayt);

// The bytes as UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string utf8Onar(std::string_view bayt);

// UTF-16 units as UTF-8, each lone surrogate becoming U+FFFD; nothing is
// dropped after one.
std::string utf16danUtf8(const std::uint16_t* birimler, std::size_t sayi);
