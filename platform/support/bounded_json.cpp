#include "bounded_json.h"

#include <limits>

#include "utf8_text.h"

namespace {

class Reader {
public:
    Reader(std::string_view text, const JsonLimits& limits, const JsonKeep& keep)
        : text_(text), limits_(limits), keep_(keep) {}

    std::optional<JsonValue> document() {
        JsonValue value;
        skipSpace();
        if (!parseValue(&value, 0)) return std::nullopt;
        skipSpace();
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }

    void skipSpace() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // `out` is null for a value that is checked and dropped.
    bool parseValue(JsonValue* out, std::size_t depth) {
        if (out && ++kept_ > limits_.maxValues) return false;
        if (++seen_ % 4096 == 0 && SteadyClock::now() > limits_.deadline) return false;
        switch (peek()) {
            case '{': return parseObject(out, depth + 1);
            case '[': return parseArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!parseText(out ? &text : nullptr)) return false;
                if (out) {
                    out->kind = JsonValue::Kind::text;
                    out->text = std::move(text);
                }
                return true;
            }
            case 't':
            case 'f': {
                const bool value = peek() == 't';
                if (!literal(value ? "true" : "false")) return false;
                if (out) {
                    out->kind = JsonValue::Kind::boolean;
                    out->boolean = value;
                }
                return true;
            }
            case 'n':
                if (!literal("null")) return false;
                if (out) out->kind = JsonValue::Kind::null;
                return true;
            default: return parseNumber(out);
        }
    }

    // The elements of an object or an array, from its opening mark to
    // `close`, separated by commas; `element` reads one.
    template <class Element>
    bool parseElements(char close, Element element) {
        ++at_;  // the opening mark
        skipSpace();
        if (peek() == close) {
            ++at_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!element()) return false;
            skipSpace();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() != close) return false;
            ++at_;
            return true;
        }
    }

    // Into `out`'s items (after `name`, for an object), or checked and
    // dropped when `out` is null.
    bool parseItem(JsonValue* out, std::size_t depth) {
        if (!out) return parseValue(nullptr, depth);
        out->items.emplace_back();
        return parseValue(&out->items.back(), depth);
    }

    bool parseObject(JsonValue* out, std::size_t depth) {
        if (depth > limits_.maxDepth) return false;
        if (out) out->kind = JsonValue::Kind::object;
        return parseElements('}', [&] {
            if (peek() != '"') return false;
            std::string name;
            if (!parseText(out ? &name : nullptr)) return false;
            skipSpace();
            if (peek() != ':') return false;
            ++at_;
            skipSpace();
            const bool wanted = out && (!keep_ || keep_(name));
            if (wanted) out->names.push_back(std::move(name));
            return parseItem(wanted ? out : nullptr, depth);
        });
    }

    bool parseArray(JsonValue* out, std::size_t depth) {
        if (depth > limits_.maxDepth) return false;
        if (out) out->kind = JsonValue::Kind::array;
        return parseElements(']', [&] { return parseItem(out, depth); });
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool parseHex4(std::uint32_t& unit) {
        if (text_.size() - at_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(text_[at_++]);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    static void appendCodePoint(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // A quoted text; kept in `out` (valid UTF-8, cut at the bound) unless null.
    bool parseText(std::string* out) {
        ++at_;  // "
        // Past the bound only a few bytes more are gathered: enough for the
        // cut to fall on a character boundary.
        const std::size_t gather = limits_.maxTextBytes + 4;
        for (;;) {
            if (done()) return false;
            const char c = text_[at_++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out && out->size() < gather) *out += c;
                continue;
            }
            if (done()) return false;
            const char escape = text_[at_++];
            char plain = 0;
            switch (escape) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t unit;
                    if (!parseHex4(unit)) return false;
                    std::uint32_t codePoint = unit;
                    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                        const std::size_t back = at_;
                        at_ += 2;
                        std::uint32_t low;
                        if (!parseHex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        else
                            at_ = back;  // a lone high half: the next escape stands alone
                    }
                    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;  // a lone half
                    if (out && out->size() < gather) appendCodePoint(*out, codePoint);
                    continue;
                }
                default: return false;
            }
            if (out && out->size() < gather) *out += plain;
        }
        if (out) *out = toValidUtf8(utf8Prefix(*out, limits_.maxTextBytes));
        return true;
    }

    bool digits() {
        const std::size_t start = at_;
        while (!done() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool parseNumber(JsonValue* out) {
        const std::size_t start = at_;
        const bool negative = peek() == '-';
        if (negative) ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        bool integral = true;
        if (peek() == '.') {
            ++at_;
            if (!digits()) return false;
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return false;
            integral = false;
        }
        if (!out) return true;
        out->kind = JsonValue::Kind::number;
        if (!integral) return true;
        // Accumulated negatively: the most negative 64-bit value fits too.
        std::int64_t value = 0;
        for (std::size_t i = start + (negative ? 1 : 0); i < at_; ++i) {
            const int digit = text_[i] - '0';
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                return true;  // too large: not integral
            value = value * 10 - digit;
        }
        if (!negative && value == std::numeric_limits<std::int64_t>::min()) return true;
        out->integral = true;
        out->integer = negative ? value : -value;
        return true;
    }

    std::string_view text_;
    const JsonLimits& limits_;
    const JsonKeep& keep_;
    std::size_t at_ = 0;
    std::size_t kept_ = 0, seen_ = 0;
};

}  // namespace

const JsonValue* JsonValue::member(std::string_view name) const {
    if (kind != Kind::object) return nullptr;
    for (std::size_t i = 0; i < names.size() && i < items.size(); ++i)
        if (names[i] == name) return &items[i];
    return nullptr;
}

std::optional<JsonValue> parseJson(std::string_view text, const JsonLimits& limits, const JsonKeep& keep) {
    return Reader(text, limits, keep).document();
}
