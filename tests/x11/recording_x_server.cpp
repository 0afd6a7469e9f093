/*
 * Plays an X server with one window whose RECORD stream is written by a script. A NoOperation on
 * one connection runs the script, which queues pieces; the connection that enabled the recording
 * takes them off the queue and sends them. The two run on different threads and share the queue
 * and the window's state under one mutex. Starting a recording empties the queue, so pieces must
 * be queued after that.
 */
#include "x11/recording_x_server.h"

#include <xcb/xcb.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// The final true gives each connection its own thread: the recording one stays busy in recordTo
// while the other must still be answered.
RecordingServer::RecordingServer(Script script)
    : script_(std::move(script)),
      server_(
          1060, 1120, [this](int fd, int, const std::atomic<bool>& stop) { return converse(fd, stop); }, true) {}

void RecordingServer::record(std::uint32_t base, std::string requests, std::chrono::milliseconds after) {
    push(Piece{base, std::move(requests), after, Piece::recorded});
}

void RecordingServer::setOverrideRedirect(bool on) {
    const std::lock_guard lock(mutex_);
    overrideRedirect_ = on;
}

// The length field counts 4-byte units: 4 units are 16 bytes, the header plus window, value mask
// and one value.
std::string RecordingServer::overrideRedirectSet(std::uint32_t window) {
    std::string out{'\x02', '\x00', '\x04', '\x00'};
    fakex::put32(out, window), fakex::put32(out, XCB_CW_OVERRIDE_REDIRECT), fakex::put32(out, 1);
    return out;
}

void RecordingServer::push(Piece piece) {
    {
        const std::lock_guard lock(mutex_);
        pieces_.push_back(std::move(piece));
    }
    queued_.notify_all();
}

bool RecordingServer::converse(int fd, const std::atomic<bool>& stop) {
    using namespace fakex;
    const auto answer = [&](const Request& request, std::uint16_t sequence,
                            std::map<std::string, std::uint32_t>& atoms) -> Answer {
        switch (request.opcode) {
            case 20:  // GetProperty
                // The body starts after the request's 4-byte header, so the window is at 0 and the
                // property at 4.
                return {request.u32(0) == kWindow && request.u32(4) == atoms["_NET_WM_NAME"]
                            ? propertyReply(sequence, atoms["UTF8_STRING"], "recorded")
                            : noProperty(sequence)};
            case 15:  // QueryTree
                return {treeReply(
                    sequence, kRoot,
                    request.u32(0) == kRoot ? std::vector<std::uint32_t>{kWindow} : std::vector<std::uint32_t>{})};
            case 3: {  // GetWindowAttributes
                std::string reply = mappedWindow(sequence);
                const std::lock_guard lock(mutex_);
                // Byte 27 of this reply is the override-redirect field.
                reply[27] = overrideRedirect_ ? '\x01' : '\x00';
                return {reply};
            }
            case 98: {  // QueryExtension
                std::uint16_t length = 0;
                std::memcpy(&length, request.body.data(), 2);
                // The name starts after its 2-byte length and 2 unused bytes; taking just `length`
                // bytes leaves out the padding.
                return {request.body.substr(4, length) == "RECORD" ? extensionReply(sequence, kRecordOpcode)
                                                                   : noExtension(sequence)};
            }
            case 43: return {focusReply(sequence)};  // GetInputFocus
            case 127: {                              // NoOperation: a marker
                int marker = 0;
                {
                    const std::lock_guard lock(mutex_);
                    marker = markers_++;
                }
                // Called with the mutex released, since the script's calls back into this object
                // lock it again. The next request on this connection waits until the script
                // returns.
                script_(*this, marker);
                return {};
            }
            case kRecordOpcode:
                if (request.detail == 0) return {recordVersionReply(sequence)};      // QueryVersion
                // Blocks here for the whole recording; the result then ends the conversation, and
                // decides whether the socket stays open.
                if (request.detail == 5) return {{}, recordTo(fd, sequence, stop)};  // EnableContext
                return {};                                                           // CreateContext
            default: return {};                                                      // requests without replies
        }
    };
    return fakex::converse(fd, stop, answer, 5000);
}

bool RecordingServer::recordTo(int fd, std::uint16_t sequence, const std::atomic<bool>& stop) {
    ++recordings_;
    {
        const std::lock_guard lock(mutex_);
        // Must come before the start reply: a client that has seen the start may send a marker at
        // once, and its pieces would be lost by a later clear.
        pieces_.clear();
    }
    if (!fakex::writeAll(fd, fakex::recordedReply(sequence, 4, 0), stop)) return false;
    while (!stop) {
        Piece piece;
        {
            std::unique_lock lock(mutex_);
            // The timeout lets the loop notice `stop`, for which nothing here signals the
            // condition.
            if (!queued_.wait_for(lock, 50ms, [&] { return !pieces_.empty(); })) continue;
            piece = std::move(pieces_.front());
            pieces_.pop_front();
        }
        // The delay runs from when the piece is taken, so delays add up: two pieces of 30 ms leave
        // about 30 and 60 ms after the first is taken. Short sleeps keep `stop` noticed.
        for (const auto until = std::chrono::steady_clock::now() + piece.after;
             !stop && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(2ms);
        if (piece.kind == Piece::drop) return false;
        const std::uint8_t category = piece.kind == Piece::end ? 5 : 1;
        if (!fakex::writeAll(fd, fakex::recordedReply(sequence, category, piece.base, piece.requests), stop))
            return false;
        if (piece.kind == Piece::end) return true;  // held open, silent
    }
    return false;
}
