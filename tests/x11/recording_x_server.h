// A bare X server of our own with one window and the RECORD extension, for
// the timing a real server cannot be made to show on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "x11/fake_x_server.h"

// The recording goes out on the client's second connection, in the order
// the script queues it when a marker (the client's NoOperation) arrives.
class RecordingServer {
public:
    static constexpr std::uint32_t kRoot = 0x100, kWindow = 0x00600001;
    // Resource id bases: the one every connection is given (ours), another client's.
    static constexpr std::uint32_t kOurBase = 0x00200000, kOtherBase = 0x00400000;
    static constexpr std::uint8_t kRecordOpcode = 146;
    // Called on the serving thread when marker `marker` (from 0) arrives.
    using Script = std::function<void(RecordingServer&, int marker)>;
    explicit RecordingServer(Script script);
    bool ready() const { return server_.ready(); }
    std::string display() const { return server_.display(); }

    // Requests of the client with this id base, sent on the recording
    // after those queued before, and `after` later.
    void record(std::uint32_t base, std::string requests, std::chrono::milliseconds after = {});
    void recordMarker() { record(kOurBase, std::string{'\x7f', '\x00', '\x01', '\x00'}); }
    // The server closes the recording connection, and only it.
    void dropRecording() { push(Piece{0, {}, {}, Piece::drop}); }
    // The recording ends (as when another client disables it); its connection stays open.
    void endRecording() { push(Piece{0, {}, {}, Piece::end}); }
    void setOverrideRedirect(bool on);
    int recordings() const { return recordings_; }
    // ChangeWindowAttributes setting override-redirect, as recorded.
    static std::string overrideRedirectSet(std::uint32_t window);

private:
    struct Piece {
        std::uint32_t base;
        std::string requests;
        std::chrono::milliseconds after;
        enum Kind { recorded, end, drop } kind;
    };
    void push(Piece piece);
    bool converse(int fd, const std::atomic<bool>& stop);
    // The recording connection: the start of the recording, then what is queued.
    bool recordTo(int fd, std::uint16_t sequence, const std::atomic<bool>& stop);

    Script script_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Piece> pieces_;
    bool overrideRedirect_ = false;
    int markers_ = 0;
    std::atomic<int> recordings_{0};
    FakeXServer server_;  // last: its threads use the members above
};
