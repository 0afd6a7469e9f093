// Arbitrary bytes, delivered in arbitrary chunks, into the request-line
// reader: one request per line feed, plus one for a final unterminated line.
#include "app/rapor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Feed {
    const uint8_t* bytes;
    size_t size;
    const uint8_t* chunkSizes;  // how much each read may deliver
    size_t chunkCount;
    size_t next;
};

ssize_t feedRead(void* cookie, char* buffer, size_t size) {
    auto* feed = static_cast<Feed*>(cookie);
    if (feed->size == 0) return 0;
    size_t chunk = feed->chunkCount ? feed->chunkSizes[feed->next++ % feed->chunkCount] + 1u : size;
    if (chunk > size) chunk = size;
    if (chunk > feed->size) chunk = feed->size;
    std::memcpy(buffer, feed->bytes, chunk);
    feed->bytes += chunk;
    feed->size -= chunk;
    return static_cast<ssize_t>(chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how many of the following bytes are chunk sizes.
    const size_t chunkCount = size ? data[0] % 16 : 0;
    if (size < 1 + chunkCount) return 0;
    Feed feed{data + 1 + chunkCount, size - 1 - chunkCount, data + 1, chunkCount, 0};
    const uint8_t* input = feed.bytes;
    const size_t inputSize = feed.size;

    size_t want = 0;
    for (size_t i = 0; i < inputSize; ++i) want += input[i] == '\n';
    if (inputSize && input[inputSize - 1] != '\n') ++want;

    cookie_io_functions_t functions{feedRead, nullptr, nullptr, nullptr};
    FILE* stream = fopencookie(&feed, "r", functions);
    if (!stream) std::abort();
    size_t got = 0;
    while (satirAtla(stream)) ++got;
    std::fclose(stream);
    if (got != want) std::abort();
    return 0;
}
