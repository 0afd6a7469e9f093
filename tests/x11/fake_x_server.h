// Small X servers of our own for the cases a real server cannot produce on
// demand: setup replies and replies that lie, servers that stop reading.
// Each listens on the abstract socket of a free display number and serves
// its connections, one after the other, on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Listens as the first free display number in [first, last), as a real
// server does: on the abstract socket, with the socket file in
// /tmp/.X11-unix beside it (bound, never accepted on: clients try the
// abstract socket first, and the file is what shows a server is there).
// Both go when this is destroyed.
class DisplaySocket {
public:
    DisplaySocket(int first, int last, int backlog);
    ~DisplaySocket();
    DisplaySocket(const DisplaySocket&) = delete;
    DisplaySocket& operator=(const DisplaySocket&) = delete;
    int fd() const { return fd_; }  // -1 when no number was free
    int number() const { return number_; }
    std::string display() const { return ":" + std::to_string(number_); }

private:
    int fd_ = -1, fileFd_ = -1, number_ = -1;
    std::string path_;
};

// A connection-setup reply described field by field; the claimed counts
// default to what is carried, and any of them can be made to lie.
struct SetupShape {
    struct Screen {
        std::uint32_t root = 0x100;
        int depths = 1;           // carried, each with visualsPerDepth visuals
        int visualsPerDepth = 1;  // carried
        std::optional<std::uint8_t> claimedDepths;
        std::optional<std::uint16_t> claimedVisuals;  // of the first depth
    };
    std::string vendor = "Fake X";
    std::optional<std::uint16_t> claimedVendorLength;
    int formats = 1;
    std::optional<std::uint8_t> claimedFormats;
    std::vector<Screen> screens{Screen{}};
    std::optional<std::uint8_t> claimedScreens;
    // Cut the reply (its length field says so) to this many bytes in all.
    std::optional<std::size_t> cutTo;
};
std::string setupReply(const SetupShape& shape);

// Pieces of the protocol for the servers' conversations (little-endian,
// as the client asks for on this machine).
namespace fakex {
void put16(std::string& out, std::uint16_t value);
void put32(std::string& out, std::uint32_t value);
// The 8 bytes that start a reply.
std::string replyHeader(std::uint8_t detail, std::uint16_t sequence, std::uint32_t extraUnits);
// A reply to GetProperty of a property that does not exist.
std::string noProperty(std::uint16_t sequence);
// A reply to InternAtom.
std::string atomReply(std::uint16_t sequence, std::uint32_t atom);
struct Request;
// Answers an InternAtom: the atom is named 300 + its sequence number and
// kept in `atoms` under its name.
std::string internAtom(const Request& request, std::uint16_t sequence, std::map<std::string, std::uint32_t>& atoms);
// A reply to GetWindowAttributes: a mapped InputOutput window.
std::string mappedWindow(std::uint16_t sequence);
// A reply that reads as a mapped window to GetWindowAttributes and as a
// missing property to GetProperty: for answering requests unread.
std::string anyReply(std::uint16_t sequence);
// A reply to QueryTree with these children.
std::string treeReply(std::uint16_t sequence, std::uint32_t root, const std::vector<std::uint32_t>& children,
                      std::optional<std::uint16_t> claimedCount = std::nullopt);

// A reply to GetProperty with this value (format 8).
std::string propertyReply(std::uint16_t sequence, std::uint32_t type, const std::string& value);
// A reply to GetInputFocus.
std::string focusReply(std::uint16_t sequence);
// A reply to QueryExtension: no such extension here.
std::string noExtension(std::uint16_t sequence);
// A PropertyNotify event (a property of `window` changed).
std::string propertyNotify(std::uint16_t sequence, std::uint32_t window, std::uint32_t atom);
// A reply to QueryExtension: present, with this major opcode.
std::string extensionReply(std::uint16_t sequence, std::uint8_t majorOpcode);
// A reply to RecordQueryVersion (1.13).
std::string recordVersionReply(std::uint16_t sequence);
// One reply of a RecordEnableContext: its category (4 the start of the
// recording, 1 requests of one client) and, for requests, the bytes of
// that client (whose resource id base it carries) as recorded.
std::string recordedReply(std::uint16_t sequence, std::uint8_t category, std::uint32_t idBase,
                          const std::string& data = {});

bool readAll(int fd, void* buffer, std::size_t size, int timeoutMs = 1000);
// Writes everything unless the server is stopped or `until` passes first.
bool writeAll(int fd, const std::string& bytes, const std::atomic<bool>& stop,
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
// Reads the client's connection-setup request.
bool readSetupRequest(int fd);
struct Request {
    std::uint8_t opcode = 0;
    std::uint8_t detail = 0;  // the second byte: an extension's minor opcode
    std::string body;         // after the 4-byte header
    std::uint32_t u32(std::size_t at) const;
};
// The next request, or nothing when none comes within the time or the
// client went away.
std::optional<Request> readRequest(int fd, int timeoutMs = 1000);

// One answer of a scripted conversation: the bytes sent back (none for a
// request without a reply) and, when `end` is set, the end of the
// conversation once they are sent, with `end` as its result (true holds
// the socket open).
struct Answer {
    Answer() = default;
    Answer(std::string bytes, std::optional<bool> end = std::nullopt) : bytes(std::move(bytes)), end(end) {}
    std::string bytes;
    std::optional<bool> end;
};
using Answering =
    std::function<Answer(const Request& request, std::uint16_t sequence, std::map<std::string, std::uint32_t>& atoms)>;
// A conversation as the servers here hold it: the handshake with a sound
// setup reply, then each request in turn, InternAtom answered here (the
// atoms kept by name, numbered as `internAtom` does) and every other by
// `answer`. False once no request comes within `timeoutMs`, the client
// went away, or a write failed.
bool converse(int fd, const std::atomic<bool>& stop, const Answering& answer, int timeoutMs = 1000);
}  // namespace fakex

class FakeXServer {
public:
    // Serves each accepted connection with `converse` (the socket, the
    // connection's index from 0, and a flag that is set when the server is
    // being destroyed), on display numbers in [first, last). The socket is
    // closed when `converse` returns, unless it returns true: then it is
    // held open until the server is destroyed.
    using Conversation = std::function<bool(int fd, int index, const std::atomic<bool>& stop)>;
    // `concurrently`: each connection is served on a thread of its own as
    // soon as it is accepted (a client that keeps two connections, as the
    // record watch does); all are joined when this is destroyed.
    FakeXServer(int first, int last, Conversation converse, bool concurrently = false);
    ~FakeXServer();
    FakeXServer(const FakeXServer&) = delete;
    FakeXServer& operator=(const FakeXServer&) = delete;

    bool ready() const { return socket_.fd() >= 0; }
    std::string display() const { return socket_.display(); }

private:
    DisplaySocket socket_;
    void serve(int fd, int index);
    Conversation converse_;
    std::mutex heldMutex_;
    std::vector<int> held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conversations_;  // touched only by thread_ until it is joined
};
