#include "x11_text.h"

#include <cstdint>
#include <cstring>

#include "utf8_text.h"

namespace x11 {

namespace {

constexpr char kEscape = '\x1b';
constexpr unsigned char kControlSequenceIntroducer = 0x9b;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

void appendLatin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view firstElement(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

}  // namespace

bool isAscii(std::string_view bytes) {
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        if (word & 0x8080808080808080u) return false;
    }
    for (; at < bytes.size(); ++at)
        if (static_cast<unsigned char>(bytes[at]) & 0x80) return false;
    return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) appendLatin1(out, static_cast<unsigned char>(c));
    return out;
}

std::string compoundTextToUtf8(std::string_view bytes) {
    // Compound text starts with ASCII in GL and the Latin-1 right half in
    // GR; escape sequences switch either half to another character set.
    // We read the two default sets and UTF-8 segments; anything else is
    // kept as one replacement character per run.
    bool asciiLeft = true, latin1Right = true;
    bool placeholderPending = false;  // the last thing written was U+FFFD for a foreign run
    std::string out;
    auto foreign = [&] {
        if (!placeholderPending) out += kReplacement;
        placeholderPending = true;
    };
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == static_cast<unsigned char>(kEscape)) {
            std::size_t j = i + 1;
            while (j < n && bytes[j] >= 0x20 && bytes[j] <= 0x2F) ++j;  // intermediate bytes
            if (j >= n) break;                                          // cut off mid-sequence
            const std::string_view intermediates = bytes.substr(i + 1, j - i - 1);
            const char final = bytes[j];
            i = j + 1;
            if (intermediates == "(") {
                asciiLeft = final == 'B';
            } else if (intermediates == ")") {
                latin1Right = false;  // no 94-character set is Latin-1
            } else if (intermediates == "-") {
                latin1Right = final == 'A';
            } else if (intermediates == "$(" || intermediates == "$") {
                asciiLeft = false;
            } else if (intermediates == "$)") {
                latin1Right = false;
            } else if (intermediates == "%" && final == 'G') {
                // A UTF-8 segment runs to ESC % @ (or the end).
                const std::size_t end = bytes.find("\x1b%@", i);
                const std::string_view segment = bytes.substr(i, end == std::string_view::npos ? n - i : end - i);
                if (!segment.empty()) {
                    out += toValidUtf8(segment);
                    placeholderPending = false;
                }
                i = end == std::string_view::npos ? n : end + 3;
            } else if (intermediates == "%/") {
                // An extended segment: two length bytes, then that many bytes
                // in an encoding named inside it, which we do not read.
                if (i + 2 > n) break;
                const auto m = static_cast<unsigned char>(bytes[i]), l = static_cast<unsigned char>(bytes[i + 1]);
                i += 2;
                if (m < 0x80 || l < 0x80) continue;
                const std::size_t length = static_cast<std::size_t>(m - 0x80) * 128 + (l - 0x80);
                foreign();
                i = length > n - i ? n : i + length;
            }
            // Any other escape sequence (direction, revision) changes nothing we print.
            continue;
        }
        if (c == kControlSequenceIntroducer) {
            // Direction marks: parameters, intermediates, one final byte.
            ++i;
            while (i < n && static_cast<unsigned char>(bytes[i]) >= 0x20 &&
                   static_cast<unsigned char>(bytes[i]) <= 0x3F)
                ++i;
            if (i < n) ++i;
            continue;
        }
        ++i;
        if (c < 0x20 || c == 0x7F) {
            out += static_cast<char>(c);  // tab and line feed are text; the report escapes every control
            placeholderPending = false;
        } else if (c < 0x80) {
            if (asciiLeft) {
                out += static_cast<char>(c);
                placeholderPending = false;
            } else {
                foreign();
            }
        } else if (c < 0xA0) {
            // C1 controls other than CSI are not used in compound text.
        } else if (latin1Right) {
            appendLatin1(out, c);
            placeholderPending = false;
        } else {
            foreign();
        }
    }
    return out;
}

std::optional<std::string> x11Text(X11TextType type, std::string_view bytes) {
    const std::string_view first = firstElement(bytes);
    // ASCII is the same in both and needs no repair: long titles are
    // mostly that, and copying them beats decoding them byte by byte.
    if ((type == X11TextType::utf8 || type == X11TextType::latin1) && isAscii(first)) return std::string(first);
    switch (type) {
        case X11TextType::utf8: return toValidUtf8(first);
        case X11TextType::latin1: return latin1ToUtf8(first);
        case X11TextType::compoundText: return compoundTextToUtf8(first);
        case X11TextType::other: break;
    }
    return std::nullopt;
}

std::optional<std::string_view> wmClassClassPart(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;  // only an instance name
    const std::string_view cls = firstElement(bytes.substr(nul + 1));
    if (cls.empty()) return std::nullopt;
    return cls;
}

WindowKind x11WindowKind(const X11WindowRole& role) {
    switch (role.type) {
        case X11WindowType::desktop: return WindowKind::desktop;
        case X11WindowType::dock: return WindowKind::dock;
        case X11WindowType::menu: return WindowKind::floating;
        case X11WindowType::splash: return WindowKind::floating;
        case X11WindowType::dropdownMenu:
        case X11WindowType::popupMenu:
        case X11WindowType::combo: return WindowKind::popUpMenu;
        case X11WindowType::tooltip: return WindowKind::help;
        case X11WindowType::notification: return WindowKind::status;
        case X11WindowType::dnd: return WindowKind::dragging;
        case X11WindowType::unset:
        case X11WindowType::normal:
        case X11WindowType::dialog:
        case X11WindowType::utility:
        case X11WindowType::toolbar: break;
    }
    // A window that places itself, out of the window manager's hands, is a
    // pop-up of some kind even when it does not say so.
    if (role.overrideRedirect) return WindowKind::popUpMenu;
    // "Always on top" (_NET_WM_STATE_ABOVE) is the user's toggle on an
    // ordinary application window, such as a call kept above the rest: it
    // stays a normal window.
    return WindowKind::normal;
}

}  // namespace x11
