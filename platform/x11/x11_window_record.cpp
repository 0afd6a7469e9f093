#include "x11_window_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utf8_text.h"

namespace x11 {

std::optional<PropertyValue> valueOf(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type == XCB_NONE) return std::nullopt;
    if (reply->format != 8 && reply->format != 16 && reply->format != 32) return std::nullopt;
    const std::uint64_t claimed = static_cast<std::uint64_t>(reply->value_len) * (reply->format / 8);
    const std::uint64_t present = static_cast<std::uint64_t>(reply->length) * 4;
    const auto size = static_cast<std::size_t>(std::min(claimed, present));
    return PropertyValue{reply->type, reply->format,
                         std::string_view(static_cast<const char*>(xcb_get_property_value(reply)), size)};
}

std::vector<std::uint32_t> cardinals(const std::optional<PropertyValue>& value, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (!value || value->format != 32 || value->type != type) return out;
    out.resize(value->bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), value->bytes.data(), out.size() * 4);
    return out;
}

namespace {

X11TextType textTypeOf(const Atoms& atoms, xcb_atom_t type) {
    if (type == atoms[utf8String]) return X11TextType::utf8;
    if (type == atoms[string]) return X11TextType::latin1;
    if (type == atoms[compoundText]) return X11TextType::compoundText;
    return X11TextType::other;
}

std::optional<std::string> textOf(const Atoms& atoms, const std::optional<PropertyValue>& value) {
    if (!value || value->format != 8) return std::nullopt;
    return x11Text(textTypeOf(atoms, value->type), value->bytes);
}

X11WindowType windowTypeOf(const Atoms& atoms, const std::vector<std::uint32_t>& types) {
    static constexpr std::pair<AtomId, X11WindowType> known[] = {
#define X11_KNOWN_TYPE(type, name) {type##WindowType, X11WindowType::type},
        X11_WINDOW_TYPES(X11_KNOWN_TYPE)
#undef X11_KNOWN_TYPE
    };
    // The list is in order of preference; the first type we know wins.
    for (std::uint32_t type : types)
        for (const auto& [atom, kind] : known)
            if (type == atoms[atom]) return kind;
    return X11WindowType::unset;
}

}  // namespace

std::optional<std::string> windowTitleOf(const WindowReplies& replies, const Atoms& atoms) {
    const std::optional<PropertyValue>& net = replies.properties[netWmNameProperty];
    // _NET_WM_NAME is UTF-8 by definition; clients that label it STRING
    // (xdotool among them) still write UTF-8. Bytes that are not UTF-8 are
    // taken for the Latin-1 the label says.
    if (net && net->format == 8 && net->type == atoms[string]) {
        const std::string_view first = net->bytes.substr(0, net->bytes.find('\0'));
        if (isAscii(first) || isValidUtf8(first)) return std::string(first);
    }
    if (std::optional<std::string> title = textOf(atoms, net)) return title;
    return textOf(atoms, replies.properties[wmNameProperty]);
}

std::optional<WindowRecord> windowRecordOf(xcb_window_t id, const WindowReplies& replies, const Atoms& atoms,
                                           std::string_view hostname) {
    if (!replies.attributes) return std::nullopt;            // the window went away while we read it
    if (replies.attributes->inputOnly) return std::nullopt;  // shows nothing
    const auto& property = replies.properties;

    WindowRecord record;
    record.id = id;
    record.attributes = *replies.attributes;
    const std::vector<std::uint32_t> icccm = cardinals(property[wmStateProperty], atoms[wmState]);
    record.iconic = !icccm.empty() && icccm[0] == 3;  // IconicState
    record.type = windowTypeOf(atoms, cardinals(property[netWmWindowTypeProperty], atoms[atom]));
    record.title = windowTitleOf(replies, atoms);

    if (const auto& cls = property[wmClassProperty]; cls && cls->format == 8)
        if (const auto part = wmClassClassPart(cls->bytes))
            record.classOwner = x11Text(textTypeOf(atoms, cls->type), *part);
    if (record.classOwner && record.classOwner->empty()) record.classOwner.reset();

    // A pid means something here only when the client runs on this host.
    const std::vector<std::uint32_t> pids = cardinals(property[netWmPidProperty], atoms[cardinal]);
    if (!pids.empty() && pids[0] > 0 &&
        pids[0] <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        const std::optional<std::string> machine = textOf(atoms, property[wmClientMachineProperty]);
        if (!machine || machine->empty() || *machine == hostname) record.pid = static_cast<int>(pids[0]);
    }
    return record;
}

}  // namespace x11
