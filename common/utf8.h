// UTF-8 checks shared by the program and the platform layer.
#pragma once

#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool gecerliUtf8(std::string_view bayt);

// The bytes as UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string utf8Onar(std::string_view bayt);
