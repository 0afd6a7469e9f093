#include "shell_bus.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "shell_listing.h"

namespace gnome_shell {

namespace {

// The reader lets go of the lock after this many messages, so that a flood
// of signals cannot keep a request waiting past its budget.
constexpr int kMessagesPerTurn = 64;

constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='io.github.probe.WindowList1'";
// No sender in the match: sd-bus compares it with the sender's unique name
// itself; the sender is checked against the owner instead.
constexpr const char* kChangedMatch =
    "type='signal',path='/io/github/probe/WindowList1',interface='io.github.probe.WindowList1',member='Changed'";

// sd-bus's timeout for a call that must end by the deadline.
std::uint64_t microsecondsLeft(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 1 : static_cast<std::uint64_t>(left);  // 0 would mean sd-bus's own default
}

// A time sd-bus gives (CLOCK_MONOTONIC, in microseconds) on the steady
// clock, which reads the same clock; clamped where the clock's nanoseconds
// end.
SteadyClock::time_point onSteadyClock(std::uint64_t monotonicMicroseconds) {
    constexpr auto latest = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::duration::max()).count();
    return SteadyClock::time_point(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(monotonicMicroseconds, static_cast<std::uint64_t>(latest)))));
}

bool isError(const sd_bus_error& error, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (sd_bus_error_has_name(&error, name)) return true;
    return false;
}

}  // namespace

// Only a plain socket path is judged (one stat); any other address counts
// as maybe there.
bool sessionBusMayBeThere() {
    std::string path;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        const std::string_view text(address);
        constexpr std::string_view kPath = "unix:path=";
        if (text.substr(0, kPath.size()) != kPath || text.find_first_of(",;") != std::string_view::npos) return true;
        path = std::string(text.substr(kPath.size()));
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        path = std::string(runtime) + "/bus";
    } else {
        return false;
    }
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

ShellBus::~ShellBus() {
    stopping_ = true;
    reader_.stop();
    if (bus_) sd_bus_close_unref(bus_);  // no flush: the peer may be stuck
}

ShellBus::Hold ShellBus::hold(SteadyClock::time_point deadline) {
    return Hold(lock_.try_lock_until(deadline) ? this : nullptr);
}

ShellBus::Hold::~Hold() {
    if (!bus_) return;
    bus_->letGo();
    bus_->reader_.wake();
}

void ShellBus::letGo() {
    listener_.lettingGo();
    lock_.unlock();
}

// ---- Connecting ------------------------------------------------------------

bool ShellBus::open(SteadyClock::time_point deadline, std::string& owner) {
    if (!sessionBusMayBeThere()) return false;
    if (sd_bus_open_user(&bus_) < 0) {
        bus_ = nullptr;
        return false;
    }
    // Asked before the owner is: the bus handles a connection's messages in
    // order, so no change of owner falls between the two.
    if (sd_bus_add_match_async(bus_, nullptr, kOwnerMatch, &ShellBus::onOwnerChanged, nullptr, this) < 0 ||
        sd_bus_add_match_async(bus_, nullptr, kChangedMatch, &ShellBus::onChanged, nullptr, this) < 0) {
        close();
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_message* ask = nullptr;
    int called = sd_bus_message_new_method_call(bus_, &ask, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner");
    if (called >= 0) called = sd_bus_message_append(ask, "s", kBusName);
    if (called >= 0) called = sd_bus_call(bus_, ask, microsecondsLeft(deadline), &error, &reply);
    sd_bus_message_unref(ask);
    bool connected = true;
    const char* name = nullptr;
    if (called >= 0 && sd_bus_message_read(reply, "s", &name) >= 0 && name) {
        owner = name;
    } else if (called < 0 && sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        owner.clear();
    } else {
        connected = false;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (!connected || (!reader_.running() && !reader_.start([this] { readEvents(); }))) {
        close();
        return false;
    }
    return true;
}

void ShellBus::close() {
    if (bus_) bus_ = sd_bus_close_unref(bus_);  // no flush: the peer may be stuck
    listener_.closed();
}

// ---- The reader -------------------------------------------------------------

void ShellBus::readEvents() {
    while (!stopping_) {
        pollfd fds[2] = {{reader_.wakeFd(), POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        lock_.lockBehindWaiters();
        if (bus_) timeout = dispatch(fds[1]);
        letGo();
        ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
        reader_.drain();
    }
}

// One turn: what has arrived, kMessagesPerTurn messages at most. Sets the
// socket to wait on (none once the bus went away) and returns how long.
int ShellBus::dispatch(pollfd& socket) {
    int handled = 0;
    for (; handled < kMessagesPerTurn; ++handled) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            close();  // the bus went away; the next request connects again
            return -1;
        }
        if (processed == 0) break;
    }
    socket = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
    if (handled == kMessagesPerTurn) return 0;  // more may wait
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    return millisecondsLeft(onSteadyClock(until));
}

int ShellBus::onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name || std::strcmp(name, kBusName) != 0)
        return 0;
    static_cast<ShellBus*>(data)->listener_.ownerChanged(after ? after : "");
    return 0;
}

int ShellBus::onChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(message);
    std::uint64_t serial = 0;
    if (!sender || sd_bus_message_read(message, "t", &serial) < 0) return 0;
    static_cast<ShellBus*>(data)->listener_.changed(sender, serial);
    return 0;
}

int ShellBus::onFetched(sd_bus_message* reply, void* data, sd_bus_error*) {
    static_cast<ShellBus*>(data)->listener_.fetched(reply);
    return 0;
}

// ---- Calls ------------------------------------------------------------------

Outcome ShellBus::call(const char* member, SteadyClock::time_point deadline, sd_bus_message** reply) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_, &message, kBusName, kObjectPath, kInterface, member) < 0)
        return Outcome::broken;
    ++calls_;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called = sd_bus_call(bus_, message, microsecondsLeft(deadline), &error, reply);
    sd_bus_message_unref(message);
    Outcome result = Outcome::answered;
    if (called < 0) {
        if (isError(error, {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
                            SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_METHOD}))
            result = Outcome::absent;
        else if (!sd_bus_is_open(bus_))
            result = Outcome::broken;
        else
            result = Outcome::unresponsive;  // no reply in time, or an error of its own: it answered no list
    }
    sd_bus_error_free(&error);
    return result;
}

bool ShellBus::fetchWindows() {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kBusName, kObjectPath, kInterface, "GetWindows") < 0) return false;
    const std::uint64_t timeout = std::chrono::duration_cast<std::chrono::microseconds>(kWindowListBudget).count();
    const bool sent = sd_bus_call_async(bus_, nullptr, call, &ShellBus::onFetched, this, timeout) >= 0;
    sd_bus_message_unref(call);
    return sent;
}

}  // namespace gnome_shell
