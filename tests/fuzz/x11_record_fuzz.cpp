// Arbitrary property replies into the window record: whatever types,
// formats and bytes a client sets, the record's texts are valid UTF-8 and
// its pid is a real one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utf8_text.h"
#include "x11_window_record.h"

using namespace x11;  // the service's insides, which this file reaches

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Atoms atoms{};
    for (std::size_t i = 0; i < atomCount; ++i) atoms[i] = static_cast<xcb_atom_t>(1 + i);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    WindowReplies replies;
    replies.attributes = WindowAttributes{XCB_MAP_STATE_VIEWABLE, false, false};
    // Each property: a type byte (an atom of ours, or any other), a format
    // byte, a length byte, then that many bytes.
    for (std::size_t p = 0; p < windowPropertyCount && input.size() >= 3; ++p) {
        const auto type = static_cast<unsigned char>(input[0]);
        const std::uint8_t formats[] = {8, 16, 32, 0};
        const std::uint8_t format = formats[static_cast<unsigned char>(input[1]) % 4];
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(input[2]), input.size() - 3);
        if (type != 0xff)
            replies.properties[p] = PropertyValue{static_cast<xcb_atom_t>(type), format, input.substr(3, length)};
        input.remove_prefix(3 + length);
    }
    const std::optional<WindowRecord> record = windowRecordOf(1, replies, atoms, "host");
    if (!record) std::abort();  // a mapped InputOutput window always has one
    if (record->title && !isValidUtf8(*record->title)) std::abort();
    if (record->classOwner && (record->classOwner->empty() || !isValidUtf8(*record->classOwner))) std::abort();
    if (record->pid && *record->pid <= 0) std::abort();
    return 0;
}
