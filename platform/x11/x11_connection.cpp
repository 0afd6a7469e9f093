#include "x11_connection.h"

#include <xcb/xcbext.h>  // xcb_wait_for_reply by sequence number, which the watchdog bounds

#include <cstdlib>

namespace x11 {

X11Connection::~X11Connection() {
    // Before the disconnect closes the descriptor: an armed watchdog could otherwise shut down an
    // unrelated socket given the same number.
    if (watchdog_) watchdog_->disarm();
    if (connection_) xcb_disconnect(connection_);
}

bool X11Connection::broken() { return !connection_ || xcb_connection_has_error(connection_) || watchdog_->fired(); }

// Starts the counters afresh and sets one deadline for everything the call does, not one for each
// reply.
X11Connection::Call::Call(X11Connection& connection, SteadyClock::time_point deadline) : connection_(connection) {
    connection_.awaited_ = 0;
    connection_.roundTrips_ = 0;
    connection_.sentSinceWait_ = false;
    connection_.watchdog_->arm(xcb_get_file_descriptor(connection_.connection_), deadline);
}

X11Connection::Call::~Call() { connection_.watchdog_->disarm(); }

// Marks that requests went out, so the next awaited reply counts as a round trip. One flush
// followed by three awaited replies gives three awaited and one round trip.
bool X11Connection::flush() {
    sentSinceWait_ = true;
    return xcb_flush(connection_) > 0 && !broken();
}

// For sends outside a Call, such as the event thread's. It leaves the round-trip counters alone,
// but its disarm would end a running Call's deadline, so the two must be kept apart.
bool X11Connection::sendWithin(const std::function<void(xcb_connection_t*)>& send, SteadyClock::time_point deadline) {
    const SigpipeHeldBack quiet;
    watchdog_->arm(xcb_get_file_descriptor(connection_), deadline);
    // Armed before this, since libxcb may already write to the socket when its buffer fills, not
    // just at the flush.
    send(connection_);
    const bool sent = xcb_flush(connection_) > 0;
    watchdog_->disarm();
    return sent && !broken();
}

// An empty optional means the connection is lost; a null pointer inside it means the request got
// no reply though the connection holds, as after an X error. A reply is malloc'ed memory the
// caller must free.
std::optional<void*> X11Connection::awaitReply(unsigned int sequence) {
    ++awaited_;
    if (sentSinceWait_) ++roundTrips_;
    sentSinceWait_ = false;
    xcb_generic_error_t* error = nullptr;
    void* reply = xcb_wait_for_reply(connection_, sequence, &error);
    std::free(error);
    if (!reply && broken()) return std::nullopt;
    return reply;
}

}  // namespace x11
