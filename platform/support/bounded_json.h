// A small JSON reader for replies of local services that are not trusted:
// any shape, any size, any depth. Nesting, the number of values kept, the
// length of each text and the time taken are bounded, so a hostile reply
// costs bounded memory, stack and time; anything malformed or past a bound
// is no value at all.
// Object members a caller has no use for can be skipped unkept (still
// checked), which keeps the tree small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"

struct JsonLimits {
    std::size_t maxDepth = 64;             // arrays and objects nested
    std::size_t maxValues = 64 * 1024;     // values kept in all
    std::size_t maxTextBytes = 16 * 1024;  // each text kept; longer ones are cut at a character
    // Reading stops there (looked at every few thousand values), so that a
    // large reply cannot cost the caller's budget.
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
};

struct JsonValue {
    enum class Kind : std::uint8_t { null, boolean, number, text, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    bool integral = false;  // a number written as an integer that fits in 64 bits
    std::int64_t integer = 0;
    std::string text;  // valid UTF-8
    // An array's values, or an object's kept members' values, in the order
    // written; an object's member names alongside, at the same positions.
    std::vector<JsonValue> items;
    std::vector<std::string> names;

    bool isText() const { return kind == Kind::text; }
    bool isInteger() const { return kind == Kind::number && integral; }
    // The first member of that name, or null.
    const JsonValue* member(std::string_view name) const;
};

// Members whose name this rejects are checked and skipped; all are kept
// when it is empty.
using JsonKeep = std::function<bool(std::string_view name)>;

// The value the whole text holds (whitespace around it allowed), or
// nothing when it is not JSON or passes a bound.
std::optional<JsonValue> parseJson(std::string_view text, const JsonLimits& limits = {}, const JsonKeep& keep = {});
