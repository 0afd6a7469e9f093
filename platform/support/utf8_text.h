// UTF-8 for text that services hand us: titles, names, properties.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode standard's recommended practice, as glib and
// PulseAudio's own replacement do it).
std::string toValidUtf8(std::string_view bytes);

// The longest prefix of at most `bytes` bytes that does not split a
// character: the cut backs off continuation bytes.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes);

// A C string a service hands over, read no further than `limit` bytes,
// cut there at a character boundary and made valid UTF-8; empty for none.
std::string boundedUtf8(const char* text, std::size_t limit);
