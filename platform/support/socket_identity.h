// Telling one socket file from the next made at the same path, and
// remembering one that had nothing for us.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

// What tells one socket file from the next one made at the same path: a
// server that starts makes a new file (a new inode, a new change time; the
// change time differs even where the file system hands out the same inode
// again).
struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};

    bool operator==(const SocketIdentity& other) const {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// One stat: nothing when no file is there.
std::optional<SocketIdentity> socketIdentity(const std::string& path);

// The socket last found with nothing for us (it refused us, or offers no
// list), so that it is not asked on every request: asked again once
// another socket stands at that path, or, when a wait is given, after it
// (a grant can come without a new socket).
class DeclinedSocket {
public:
    explicit DeclinedSocket(std::optional<std::chrono::steady_clock::duration> askAgainAfter = std::nullopt)
        : askAgainAfter_(askAgainAfter) {}
    bool declines(const std::string& path, const SocketIdentity& socket) const {
        return declined_ && declined_->path == path && declined_->socket == socket &&
               (!askAgainAfter_ || std::chrono::steady_clock::now() < declined_->askAgain);
    }
    void remember(const std::string& path, const SocketIdentity& socket) {
        const auto now = std::chrono::steady_clock::now();
        declined_ = Declined{path, socket, askAgainAfter_ ? now + *askAgainAfter_ : now};
    }
    void forget() { declined_.reset(); }

private:
    struct Declined {
        std::string path;
        SocketIdentity socket;
        std::chrono::steady_clock::time_point askAgain;
    };
    std::optional<std::chrono::steady_clock::duration> askAgainAfter_;
    std::optional<Declined> declined_;
};
