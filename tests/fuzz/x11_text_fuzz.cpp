// Arbitrary window-property bytes into the title decoders: the text that
// comes out is always valid UTF-8, whatever the property's type claims.
#include "utf8_text.h"
#include "x11_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace x11;  // the service's insides, which this file reaches

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the property's type.
    const auto type = static_cast<X11TextType>(data[0] % 4);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto text = x11Text(type, bytes);
    if (text && !isValidUtf8(*text)) std::abort();
    if (type != X11TextType::other && !text) std::abort();
    if (!isValidUtf8(latin1ToUtf8(bytes)) || !isValidUtf8(compoundTextToUtf8(bytes))) std::abort();
    if (const auto part = wmClassClassPart(bytes)) {
        if (part->empty() || part->size() > bytes.size()) std::abort();
        if (part->data() < bytes.data() || part->data() + part->size() > bytes.data() + bytes.size()) std::abort();
    }
    return 0;
}
