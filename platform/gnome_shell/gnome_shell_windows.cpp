// The window list of GNOME Shell, from the probe's extension on the session
// bus (integrations/gnome-shell), over sd-bus.
//
// One connection is kept. On it the layer watches the owner of the
// extension's name (NameOwnerChanged, filtered to that name by the bus)
// and the extension's Changed signal; a thread of the layer reads them as
// they arrive and fetches the list after each change, so the copy is
// usually current before anyone asks. A request proves the copy with one
// call (GetSerial: the serial moves with every change the extension
// sees), and fetches the list only when the serial, or the process behind
// the name, moved. Every call is bounded by the request's budget. With no
// owner of the name (no extension, or a disabled one) a request makes no
// call at all: the reader learns of an owner when the bus announces it.
//
// sd-bus objects are not thread-safe: the bus and everything kept with it
// are used only under one lock, which a request takes with its deadline.
// The reader waits for the socket without the lock, and a request wakes it
// afterwards, since the request's own call may have queued signals that
// the socket will no longer announce. sd-bus logs nothing at its default
// level, so nothing reaches stderr.
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deadline.h"
#include "deadline_lock.h"
#include "gnome_shell_window_list.h"
#include "gnome_shell_window_list_hooks.h"
#include "outcome.h"
#include "quiet_thread.h"
#include "utf8_text.h"

namespace {

// Whether the session bus's socket may be there, by sd-bus's own rules,
// without a connect: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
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

// Memory stays bounded whatever the owner of the name sends.
// The reader lets go of the lock after this many messages, so that a flood
// of signals cannot keep a request waiting past its budget.
constexpr int kMessagesPerTurn = 64;

constexpr const char* kBusName = "io.github.probe.WindowList1";
constexpr const char* kObjectPath = "/io/github/probe/WindowList1";
constexpr const char* kInterface = "io.github.probe.WindowList1";
constexpr const char* kWindowFields = "tsssibsbb";

constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='io.github.probe.WindowList1'";
// No sender in the match: sd-bus compares it with the sender's unique name
// itself; the sender is checked against the owner instead.
constexpr const char* kChangedMatch =
    "type='signal',path='/io/github/probe/WindowList1',interface='io.github.probe.WindowList1',member='Changed'";

std::string boundedText(const char* text) { return boundedUtf8(text, kMostWindowTextBytes); }

std::uint64_t microsecondsLeft(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 1 : static_cast<std::uint64_t>(left);  // 0 would mean sd-bus's own default
}

// What kind of window each of the extension's type names is, as for X11
// (docs/linux-windows.md).
WindowKind kindOf(std::string_view type) {
    if (type == "desktop") return WindowKind::desktop;
    if (type == "menu" || type == "splash") return WindowKind::floating;
    if (type == "dock") return WindowKind::dock;
    if (type == "notification") return WindowKind::status;
    if (type == "dropdown-menu" || type == "popup-menu" || type == "combo" || type == "override-other")
        return WindowKind::popUpMenu;
    if (type == "tooltip") return WindowKind::help;
    if (type == "dnd") return WindowKind::dragging;
    return WindowKind::normal;  // normal, dialogs, toolbars, utilities, and types to come
}

struct Listing {
    std::uint64_t serial = 0;
    std::vector<WindowEntry> windows;
};

// GetWindows' answer; false when it has another shape.
bool readListing(sd_bus_message* message, Listing& listing) {
    if (sd_bus_message_read(message, "t", &listing.serial) < 0) return false;
    if (sd_bus_message_enter_container(message, 'a', "(tsssibsbb)") <= 0) return false;
    for (;;) {
        const int entered = sd_bus_message_enter_container(message, 'r', kWindowFields);
        if (entered < 0) return false;
        if (entered == 0) break;
        std::uint64_t id = 0;
        const char *title = nullptr, *wmClass = nullptr, *appId = nullptr, *type = nullptr;
        std::int32_t pid = 0;
        int focused = 0, skipTaskbar = 0, minimized = 0;
        if (sd_bus_message_read(message, kWindowFields, &id, &title, &wmClass, &appId, &pid, &focused, &type,
                                &skipTaskbar, &minimized) < 0 ||
            sd_bus_message_exit_container(message) < 0)
            return false;
        if (listing.windows.size() >= kMostWindows) continue;  // the front ones are kept
        WindowEntry entry;
        entry.number = static_cast<std::uint32_t>(id ^ (id >> 32));
        entry.title = boundedText(title);
        std::string owner = boundedText(wmClass);
        if (owner.empty()) {
            owner = boundedText(appId);
            if (owner.size() > 8 && owner.ends_with(".desktop")) owner.resize(owner.size() - 8);
        }
        if (!owner.empty()) entry.owner = std::move(owner);
        if (pid > 0) entry.pid = pid;
        entry.onScreen = !minimized;
        entry.kind = kindOf(type ? type : "");
        listing.windows.push_back(std::move(entry));
    }
    return sd_bus_message_exit_container(message) >= 0;
}

bool isError(const sd_bus_error& error, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (sd_bus_error_has_name(&error, name)) return true;
    return false;
}

const WindowEntries& emptyList() {
    static const WindowEntries empty = std::make_shared<const std::vector<WindowEntry>>();
    return empty;
}

}  // namespace

struct GnomeShellWindowList::Session {
    DeadlineLock lock;
    // Under the lock:
    sd_bus* bus = nullptr;
    std::string owner;  // unique name of the extension's process; empty: none
    bool fetching = false, fetchAgain = false;
    std::string copyOwner;
    std::uint64_t copySerial = 0;
    WindowEntries copy;

    std::atomic<bool> ownerPresent{false};  // for a request that cannot take the lock in time
    std::atomic<std::uint64_t> publishedSerial{0};
    std::atomic<unsigned> lastCalls{0};

    WakeableThread reader;  // woken to stop, and by a request to look again
    std::atomic<bool> stopping{false};

    ~Session() {
        stopping = true;
        reader.stop();
        closeBus();
    }

    void wake() { reader.wake(); }

    void closeBus() {
        if (bus) bus = sd_bus_close_unref(bus);  // no flush: the peer may be stuck
        owner.clear();
        ownerPresent = false;
        fetching = fetchAgain = false;
        forgetCopy();
    }

    void forgetCopy() {
        copy.reset();
        copyOwner.clear();
        copySerial = 0;
        publishedSerial = 0;
    }

    void keep(const std::string& from, Listing& listing) {
        if (!copy || *copy != listing.windows)
            copy = std::make_shared<const std::vector<WindowEntry>>(std::move(listing.windows));
        copyOwner = from;
        copySerial = listing.serial;
        publishedSerial = listing.serial;
    }

    // ---- Connecting --------------------------------------------------------

    bool connect(SteadyClock::time_point deadline) {
        if (!sessionBusMayBeThere()) return false;
        if (sd_bus_open_user(&bus) < 0) {
            bus = nullptr;
            return false;
        }
        // Asked before the owner is: the bus handles a connection's
        // messages in order, so no change of owner falls between the two.
        if (sd_bus_add_match_async(bus, nullptr, kOwnerMatch, &Session::onOwnerChanged, nullptr, this) < 0 ||
            sd_bus_add_match_async(bus, nullptr, kChangedMatch, &Session::onChanged, nullptr, this) < 0) {
            closeBus();
            return false;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        sd_bus_message* ask = nullptr;
        int called = sd_bus_message_new_method_call(bus, &ask, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner");
        if (called >= 0) called = sd_bus_message_append(ask, "s", kBusName);
        if (called >= 0) called = sd_bus_call(bus, ask, microsecondsLeft(deadline), &error, &reply);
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
        if (!connected) {
            closeBus();
            return false;
        }
        ownerPresent = !owner.empty();
        if (!reader.running() && !reader.start([this] { readEvents(); })) {
            closeBus();
            return false;
        }
        return true;
    }

    // ---- The reader ---------------------------------------------------------

    void readEvents() {
        while (!stopping) {
            pollfd fds[2] = {{reader.wakeFd(), POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            {
                lock.lockBehindWaiters();
                std::unique_lock<DeadlineLock> held(lock, std::adopt_lock);
                if (bus) {
                    int handled = 0;
                    for (; handled < kMessagesPerTurn; ++handled) {
                        const int processed = sd_bus_process(bus, nullptr);
                        if (processed < 0) {
                            closeBus();  // the bus went away; the next request connects again
                            break;
                        }
                        if (processed == 0) break;
                    }
                    if (bus) {
                        fds[1] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
                        std::uint64_t until = 0;
                        if (handled == kMessagesPerTurn) {
                            timeout = 0;
                        } else if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                            timespec now{};
                            ::clock_gettime(CLOCK_MONOTONIC, &now);
                            const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                            timeout =
                                until <= nowUs
                                    ? 0
                                    : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
                        }
                    }
                }
            }
            ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
            reader.drain();
        }
    }

    // Fetches the list without waiting for it; one at a time, and once more
    // when a change came while one was under way.
    void fetch() {
        if (fetching) {
            fetchAgain = true;
            return;
        }
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, kBusName, kObjectPath, kInterface, "GetWindows") < 0) return;
        const std::uint64_t timeout = std::chrono::duration_cast<std::chrono::microseconds>(kWindowListBudget).count();
        if (sd_bus_call_async(bus, nullptr, call, &Session::onFetched, this, timeout) >= 0) fetching = true;
        sd_bus_message_unref(call);
    }

    static int onFetched(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<Session*>(data);
        self->fetching = false;
        const char* sender = sd_bus_message_get_sender(reply);
        Listing listing;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sender && self->owner == sender &&
            readListing(reply, listing))
            self->keep(sender, listing);
        if (self->fetchAgain && !self->owner.empty()) {
            self->fetchAgain = false;
            self->fetch();
        }
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<Session*>(data);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || !name ||
            std::strcmp(name, kBusName) != 0)
            return 0;
        self->owner = after ? after : "";
        self->ownerPresent = !self->owner.empty();
        self->forgetCopy();
        self->fetchAgain = false;
        if (!self->owner.empty()) self->fetch();
        return 0;
    }

    static int onChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<Session*>(data);
        const char* sender = sd_bus_message_get_sender(message);
        std::uint64_t serial = 0;
        if (!sender || self->owner != sender || sd_bus_message_read(message, "t", &serial) < 0) return 0;
        if (serial != self->copySerial || self->copyOwner != sender) self->fetch();
        return 0;
    }

    // ---- A request ----------------------------------------------------------

    Outcome call(const char* member, SteadyClock::time_point deadline, sd_bus_message** reply) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, kBusName, kObjectPath, kInterface, member) < 0)
            return Outcome::broken;
        ++lastCalls;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int called = sd_bus_call(bus, message, microsecondsLeft(deadline), &error, reply);
        sd_bus_message_unref(message);
        Outcome result = Outcome::answered;
        if (called < 0) {
            if (isError(error,
                        {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
                         SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_METHOD}))
                result = Outcome::absent;
            else if (!sd_bus_is_open(bus))
                result = Outcome::broken;
            else if (called == -ETIMEDOUT || isError(error, {SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT}))
                result = Outcome::unresponsive;
            else
                result = Outcome::unresponsive;  // an error of its own: it answered no list
        }
        sd_bus_error_free(&error);
        return result;
    }

    // Under the lock.
    bool windows(WindowEntries* list, SteadyClock::time_point deadline) {
        if (!bus && !connect(deadline)) return false;
        if (owner.empty()) return false;

        sd_bus_message* reply = nullptr;
        Outcome result = Outcome::answered;
        bool serialRead = true;
        // Without a copy of this owner's there is nothing to prove: the list
        // itself is asked for at once, one round trip to a shell that may
        // be busy rather than two.
        if (copy && copyOwner == owner) {
            result = call("GetSerial", deadline, &reply);
            std::uint64_t serial = 0;
            const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
            serialRead = result == Outcome::answered && sender && sd_bus_message_read(reply, "t", &serial) >= 0;
            const std::string from = sender ? sender : "";
            sd_bus_message_unref(reply);
            reply = nullptr;
            if (serialRead && from == copyOwner && serial == copySerial) {
                *list = copy;
                return true;
            }
        }
        if (result == Outcome::answered && serialRead) {
            result = call("GetWindows", deadline, &reply);
            Listing listing;
            const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
            if (result == Outcome::answered && sender && readListing(reply, listing)) {
                keep(sender, listing);
                sd_bus_message_unref(reply);
                *list = copy;
                return true;
            }
            sd_bus_message_unref(reply);
        }
        switch (result) {
            case Outcome::absent: return false;
            case Outcome::broken: closeBus(); return false;
            case Outcome::answered:  // with something else than what was asked
            case Outcome::unresponsive: *list = emptyList(); return true;
        }
        return false;
    }
};

GnomeShellWindowList::GnomeShellWindowList() : session_(std::make_unique<Session>()) {}
GnomeShellWindowList::~GnomeShellWindowList() = default;

bool GnomeShellWindowList::windows(WindowEntries* list, SteadyClock::time_point deadline) {
    Session& s = *session_;
    s.lastCalls = 0;
    bool answered = false;
    {
        std::unique_lock<DeadlineLock> held(s.lock, deadline);
        if (!held.owns_lock()) {
            // The reader is stuck behind the bus; the owner is still there.
            if (!s.ownerPresent) return false;
            *list = emptyList();
            return true;
        }
        answered = s.windows(list, deadline);
    }
    s.wake();
    return answered;
}

void GnomeShellWindowList::disconnect() {
    Session& s = *session_;
    {
        std::lock_guard<DeadlineLock> held(s.lock);
        s.closeBus();
    }
    s.wake();
}

unsigned GnomeShellWindowList::callsInLastRequest() const { return session_->lastCalls; }
std::uint64_t GnomeShellWindowList::copySerial() const { return session_->publishedSerial; }

namespace {

GnomeShellWindowList& processList() {
    static GnomeShellWindowList list;
    return list;
}

}  // namespace

std::optional<WindowEntries> gnomeShellWindows(SteadyClock::time_point deadline) {
    WindowEntries list;
    if (!processList().windows(&list, deadline)) return std::nullopt;
    return list;
}
void gnomeShellDisconnect() { processList().disconnect(); }

std::optional<WindowEntries> gnomeShellWindowsFresh() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<WindowEntries> result;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kBusName, kObjectPath, kInterface, "GetWindows") >= 0 &&
        sd_bus_call(bus, call, std::chrono::duration_cast<std::chrono::microseconds>(kWindowListBudget).count(), &error,
                    &reply) >= 0) {
        Listing listing;
        if (readListing(reply, listing))
            result = std::make_shared<const std::vector<WindowEntry>>(std::move(listing.windows));
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_close_unref(bus);
    return result;
}
