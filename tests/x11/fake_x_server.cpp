#include "x11/fake_x_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <tuple>

#include "x11/x_session.h"

// Tries the numbers in turn and keeps the first whose abstract socket both binds and listens. A
// number that looked free can still be taken before the bind, so a failure there moves on to the
// next. When none works, fd_ and number_ stay -1.
DisplaySocket::DisplaySocket(int first, int last, int backlog) {
    for (int n = first; n < last; ++n) {
        if (!displayNumberFree(n)) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
        // Starting at the second byte leaves a zero in front, which is what makes the name
        // abstract on Linux.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // The length stops at the end of the name: in an abstract address trailing zeros count as
        // part of the name, so passing the whole structure would bind a name no client looks for.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
            ::listen(fd, backlog) == 0) {
            fd_ = fd;
            number_ = n;
            const int file = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un path{};
            path.sun_family = AF_UNIX;
            std::memcpy(path.sun_path, name.data(), name.size());
            // The file is optional: if it cannot be bound, the display still serves through the
            // abstract socket. path_ is set only on success, so the destructor never unlinks a
            // file this object did not create.
            if (::bind(file, reinterpret_cast<sockaddr*>(&path), sizeof path) == 0) {
                fileFd_ = file;
                path_ = name;
            } else {
                ::close(file);
            }
            return;
        }
        ::close(fd);
    }
}

DisplaySocket::~DisplaySocket() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fileFd_ >= 0) ::close(fileFd_);
    if (fd_ >= 0) ::close(fd_);
}

namespace fakex {

void put16(std::string& out, std::uint16_t value) { out.append(reinterpret_cast<const char*>(&value), 2); }
void put32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// extraUnits counts the 4-byte units beyond the first 32 bytes, not the reply's whole size. With 0
// the caller must still add 24 bytes to these 8, or the client waits for the rest.
std::string replyHeader(std::uint8_t detail, std::uint16_t sequence, std::uint32_t extraUnits) {
    std::string out(1, '\x01');
    out += static_cast<char>(detail);
    put16(out, sequence);
    put32(out, extraUnits);
    return out;
}

std::string noProperty(std::uint16_t sequence) { return replyHeader(0, sequence, 0) + std::string(24, '\0'); }

std::string atomReply(std::uint16_t sequence, std::uint32_t atom) {
    std::string out = replyHeader(0, sequence, 0);
    put32(out, atom);
    return out + std::string(20, '\0');
}

std::string internAtom(const Request& request, std::uint16_t sequence, std::map<std::string, std::uint32_t>& atoms) {
    std::uint16_t length = 0;
    std::memcpy(&length, request.body.data(), 2);
    const std::uint32_t atom = 300 + sequence;
    atoms[request.body.substr(4, length)] = atom;
    return atomReply(sequence, atom);
}

// Comes to 44 bytes, the fixed 32 and the 3 extra units announced in the header. A field added or
// dropped here must keep that sum.
std::string mappedWindow(std::uint16_t sequence) {
    std::string out = replyHeader(0, sequence, 3);
    put32(out, 0x21);  // visual
    put16(out, 1);     // InputOutput
    out += std::string{'\x01', '\x01'};
    put32(out, 0), put32(out, 0);
    out += std::string{'\x00', '\x00', '\x02', '\x00'};  // viewable, not override-redirect
    put32(out, 0x20), put32(out, 0), put32(out, 0);
    put16(out, 0), put16(out, 0);
    return out;
}

// Works for both requests because each client call reads the same 44 bytes. Bytes 8 to 11 are the
// visual in one reading and the property type in the other; map state, further on, is left as it
// was.
std::string anyReply(std::uint16_t sequence) {
    std::string out = mappedWindow(sequence);
    std::memset(out.data() + 8, 0, 4);  // visual, or the property's type: None
    return out;
}

std::string propertyReply(std::uint16_t sequence, std::uint32_t type, const std::string& value) {
    std::string padded = value;
    // Rounds up to a multiple of 4, while the length field below keeps the true size: a 5-byte
    // value travels as 8 bytes, with 2 extra units and a value length of 5.
    padded.resize((value.size() + 3) & ~std::size_t{3}, '\0');
    std::string out = replyHeader(8, sequence, static_cast<std::uint32_t>(padded.size() / 4));
    put32(out, type), put32(out, 0), put32(out, static_cast<std::uint32_t>(value.size()));
    return out + std::string(12, '\0') + padded;
}

std::string focusReply(std::uint16_t sequence) {
    std::string out = replyHeader(1, sequence, 0);  // PointerRoot
    put32(out, 1);
    return out + std::string(20, '\0');
}

std::string noExtension(std::uint16_t sequence) { return replyHeader(0, sequence, 0) + std::string(24, '\0'); }

// Events are exactly 32 bytes and have no length field: 16 bytes up to the time, the state byte,
// then 15 of padding.
std::string propertyNotify(std::uint16_t sequence, std::uint32_t window, std::uint32_t atom) {
    std::string out{'\x1c', '\x00'};  // PropertyNotify
    put16(out, sequence);
    put32(out, window), put32(out, atom), put32(out, 0);
    out += '\0';  // NewValue
    return out + std::string(15, '\0');
}

std::string extensionReply(std::uint16_t sequence, std::uint8_t majorOpcode) {
    std::string out = replyHeader(0, sequence, 0);
    out += std::string{'\x01', static_cast<char>(majorOpcode), '\x00', '\x00'};  // present, no events or errors
    return out + std::string(20, '\0');
}

std::string recordVersionReply(std::uint16_t sequence) {
    std::string out = replyHeader(0, sequence, 0);
    put16(out, 1), put16(out, 13);
    return out + std::string(20, '\0');
}

std::string recordedReply(std::uint16_t sequence, std::uint8_t category, std::uint32_t idBase,
                          const std::string& data) {
    std::string padded = data;
    padded.resize((data.size() + 3) & ~std::size_t{3}, '\0');
    std::string out = replyHeader(category, sequence, static_cast<std::uint32_t>(padded.size() / 4));
    out += std::string(4, '\0');  // element header, not swapped
    put32(out, idBase);
    put32(out, 0), put32(out, 0);  // server time, recorded sequence
    return out + std::string(8, '\0') + padded;
}

// The header's length follows the children really carried, so a false claimedCount contradicts it
// without upsetting where the next reply starts.
std::string treeReply(std::uint16_t sequence, std::uint32_t root, const std::vector<std::uint32_t>& children,
                      std::optional<std::uint16_t> claimedCount) {
    std::string out = replyHeader(0, sequence, static_cast<std::uint32_t>(children.size()));
    put32(out, root), put32(out, 0);
    put16(out, claimedCount.value_or(static_cast<std::uint16_t>(children.size())));
    out.append(14, '\0');
    for (std::uint32_t child : children) put32(out, child);
    return out;
}

// Returns false on timeout, error or end of stream, and bytes already taken are lost to the
// caller. The timeout applies to each wait, not the total, so a slow trickle can take longer. A
// size of 0 succeeds without touching the socket.
bool readAll(int fd, void* buffer, std::size_t size, int timeoutMs) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A false return may leave part of the bytes sent, so the stream cannot be resumed with a new
// message.
bool writeAll(int fd, const std::string& bytes, const std::atomic<bool>& stop,
              std::chrono::steady_clock::time_point until) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (stop || std::chrono::steady_clock::now() >= until) return false;
        pollfd p{fd, POLLOUT, 0};
        // The short wait lets stop and the deadline be checked again even when the client reads
        // nothing.
        if (::poll(&p, 1, 50) < 0 && errno != EINTR) return false;
        if (!(p.revents & POLLOUT)) {
            if (p.revents & (POLLERR | POLLHUP)) return false;
            continue;
        }
        // MSG_DONTWAIT keeps a large remainder from blocking once the buffer fills, which would
        // hide the stop flag; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readSetupRequest(int fd) {
    unsigned char setup[12];
    if (!readAll(fd, setup, sizeof setup)) return false;
    std::uint16_t nameLength, dataLength;
    std::memcpy(&nameLength, setup + 6, 2);
    std::memcpy(&dataLength, setup + 8, 2);
    // The authorisation name and data are each padded to 4 bytes and are read only to be
    // discarded: lengths 18 and 16 make 20 + 16 = 36 bytes to skip.
    std::string skip(((nameLength + 3u) & ~3u) + ((dataLength + 3u) & ~3u), '\0');
    return readAll(fd, skip.data(), skip.size());
}

// Offsets count from the body, so they are 4 less than in the whole request. Reading past the end
// gives 0.
std::uint32_t Request::u32(std::size_t at) const {
    std::uint32_t v = 0;
    if (body.size() >= at + 4) std::memcpy(&v, body.data() + at, 4);
    return v;
}

std::optional<Request> readRequest(int fd, int timeoutMs) {
    unsigned char header[4];
    if (!readAll(fd, header, 4, timeoutMs)) return std::nullopt;
    std::uint16_t units;
    std::memcpy(&units, header + 2, 2);
    Request request;
    request.opcode = header[0];
    request.detail = header[1];
    request.body.assign(units < 1 ? 0 : units * 4u - 4, '\0');
    if (!readAll(fd, request.body.data(), request.body.size(), timeoutMs)) return std::nullopt;
    return request;
}

bool converse(int fd, const std::atomic<bool>& stop, const Answering& answer, int timeoutMs) {
    if (!readSetupRequest(fd) || !writeAll(fd, setupReply(SetupShape{}), stop)) return false;
    std::map<std::string, std::uint32_t> atoms;
    for (std::uint16_t sequence = 1;; ++sequence) {
        const std::optional<Request> request = readRequest(fd, timeoutMs);
        if (!request) return false;
        const Answer reply =
            request->opcode == 16 ? Answer{internAtom(*request, sequence, atoms)} : answer(*request, sequence, atoms);
        if (!reply.bytes.empty() && !writeAll(fd, reply.bytes, stop)) return false;
        if (reply.end) return *reply.end;
    }
}

}  // namespace fakex

// Claimed counts change only the count fields; loops and padding follow what is really carried.
// The default shape gives a 120-byte body, announced as 30 units.
std::string setupReply(const SetupShape& shape) {
    using fakex::put16;
    using fakex::put32;
    std::string body;         // after the 8-byte header
    put32(body, 1);           // release
    put32(body, 0x00200000);  // resource id base
    put32(body, 0x001FFFFF);  // resource id mask
    put32(body, 0);           // motion buffer
    put16(body, shape.claimedVendorLength.value_or(static_cast<std::uint16_t>(shape.vendor.size())));
    put16(body, 0xFFFF);  // maximum request length
    body += static_cast<char>(shape.claimedScreens.value_or(static_cast<std::uint8_t>(shape.screens.size())));
    body += static_cast<char>(shape.claimedFormats.value_or(static_cast<std::uint8_t>(shape.formats)));
    body += std::string{'\x00', '\x00', '\x20', '\x20', '\x08', '\xff'};
    put32(body, 0);
    body += shape.vendor;
    body.append((4 - shape.vendor.size() % 4) % 4, '\0');
    for (int i = 0; i < shape.formats; ++i) body += std::string{'\x18', '\x20', '\x20', 0, 0, 0, 0, 0};
    for (const SetupShape::Screen& screen : shape.screens) {
        put32(body, screen.root);
        put32(body, 0x20);  // colormap
        put32(body, 0xFFFFFF), put32(body, 0), put32(body, 0);
        put16(body, 1024), put16(body, 768), put16(body, 270), put16(body, 200), put16(body, 1), put16(body, 1);
        put32(body, 0x21);  // visual
        body += std::string{'\x00', '\x00', '\x18'};
        body += static_cast<char>(screen.claimedDepths.value_or(static_cast<std::uint8_t>(screen.depths)));
        for (int d = 0; d < screen.depths; ++d) {
            body += std::string{'\x18', '\x00'};
            // Only the first depth can misstate its visuals; later depths report what they carry.
            put16(body, d == 0 && screen.claimedVisuals ? *screen.claimedVisuals
                                                        : static_cast<std::uint16_t>(screen.visualsPerDepth));
            put32(body, 0);
            for (int v = 0; v < screen.visualsPerDepth; ++v) {
                put32(body, 0x21 + static_cast<std::uint32_t>(v));
                body += std::string{'\x04', '\x08'};  // TrueColor, 8 bits
                put16(body, 256);
                put32(body, 0xFF0000), put32(body, 0xFF00), put32(body, 0xFF), put32(body, 0);
            }
        }
    }
    // Cutting before the length is computed keeps the length field truthful about the shortened
    // reply. cutTo includes the 8-byte header and is rounded down: 50 leaves 40 body bytes, 48 in
    // all. Values below 8, or not short of the full size, change nothing.
    if (shape.cutTo && *shape.cutTo >= 8 && *shape.cutTo - 8 < body.size()) body.resize((*shape.cutTo - 8) & ~3u);
    std::string out{'\x01', '\x00'};
    put16(out, 11), put16(out, 0);
    put16(out, static_cast<std::uint16_t>(body.size() / 4));
    return out + body;
}

FakeXServer::FakeXServer(int first, int last, Conversation converse, bool concurrently)
    : socket_(first, last, 4), converse_(std::move(converse)) {
    if (socket_.fd() < 0) return;
    thread_ = std::thread([this, concurrently] {
        for (int index = 0; !stop_; ++index) {
            pollfd p{socket_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                --index;
                continue;
            }
            const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                --index;
                continue;
            }
            if (concurrently)
                conversations_.emplace_back([this, fd, index] { serve(fd, index); });
            else
                serve(fd, index);
        }
    });
}

void FakeXServer::serve(int fd, int index) {
    if (converse_(fd, index, stop_)) {
        const std::lock_guard lock(heldMutex_);
        held_.push_back(fd);
    } else {
        ::close(fd);
    }
}

FakeXServer::~FakeXServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& conversation : conversations_) conversation.join();
    for (int fd : held_) ::close(fd);
}
