// UTF-8 checking and repair: the program's own and the platform layer's,
// held to one table so the two never drift apart.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "utf8_text.h"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesEachMaximalFaultySequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"ç ı 🎙", "ç ı 🎙"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},      // cut short: one replacement
        {"\xF0\x9F\x8E", fffd},  // cut short four-byte sequence
        {"\xE2\x82x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                        // overlong: both bytes are faults
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                        // stray continuation bytes
        {"\xF0\x9F\x8E"
         "a\xF0\x9F\x8E\xA4",
         fffd + "a🎤"},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(utf8Onar(in), want) << in;
        EXPECT_EQ(toValidUtf8(in), want) << in;
        EXPECT_EQ(gecerliUtf8(in), in == want) << in;
        EXPECT_EQ(isValidUtf8(in), in == want) << in;
        EXPECT_TRUE(isValidUtf8(toValidUtf8(in))) << in;
    }
}

TEST(Utf8, APrefixNeverSplitsACharacter) {
    const std::string text = "a🎙ç";  // 1 + 4 + 2 bytes
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {4, "a"}, {5, "a🎙"}, {6, "a🎙"}, {7, text}, {100, text},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(utf8Prefix(text, bytes), want) << bytes;
}

}  // namespace
