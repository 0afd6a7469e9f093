// The window list of GNOME Shell, from the probe's extension on the session
// bus (integrations/gnome-shell), over sd-bus: the copy and the request.
//
// One connection is kept (shell_bus.h). On it the layer watches the owner
// of the extension's name and the extension's Changed signal; the bus's
// reader thread hands them here as they arrive, and the list is fetched
// after each change, so the copy is usually current before anyone asks. A
// request proves the copy with one call (GetSerial: the serial moves with
// every change the extension sees), and fetches the list only when the
// serial, or the process behind the name, moved. Every call is bounded by
// the request's budget. With no owner of the name (no extension, or a
// disabled one) a request makes no call at all: the reader learns of an
// owner when the bus announces it.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "gnome_shell_window_list.h"
#include "gnome_shell_window_list_hooks.h"
#include "outcome.h"
#include "shell_bus.h"
#include "shell_listing.h"

// The window list's copy over the shell's bus (shell_bus.h, shell_listing.h).
using namespace gnome_shell;

struct GnomeShellWindowList::Session final : ShellBus::Listener {
    // Under the bus's lock:
    std::string owner;  // unique name of the extension's process; empty: none
    bool fetching = false, fetchAgain = false;
    std::string copyOwner;
    std::uint64_t copySerial = 0;
    WindowEntries copy;

    // Shown as each holder of the lock lets go (lettingGo), for whoever
    // cannot take it: a request that cannot in time, and tests.
    std::atomic<bool> ownerPresent{false};
    std::atomic<std::uint64_t> publishedSerial{0};

    // Last: its reader, which calls the listener, stops before the rest goes.
    ShellBus bus{*this};

    void forgetCopy() {
        copy.reset();
        copyOwner.clear();
        copySerial = 0;
    }

    void keep(const std::string& from, Listing& listing) {
        if (!copy || *copy != listing.windows)
            copy = std::make_shared<const std::vector<WindowEntry>>(std::move(listing.windows));
        copyOwner = from;
        copySerial = listing.serial;
    }

    // Fetches the list without waiting for it; one at a time, and once more
    // when a change came while one was under way.
    void fetch() {
        if (fetching) {
            fetchAgain = true;
            return;
        }
        fetching = bus.fetchWindows();
    }

    // ---- What the bus tells ------------------------------------------------

    void ownerChanged(const char* name) override {
        owner = name;
        forgetCopy();
        fetchAgain = false;
        if (!owner.empty()) fetch();
    }

    void changed(const char* sender, std::uint64_t serial) override {
        if (owner != sender) return;
        if (serial != copySerial || copyOwner != sender) fetch();
    }

    void fetched(sd_bus_message* reply) override {
        fetching = false;
        const char* sender = sd_bus_message_get_sender(reply);
        Listing listing;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sender && owner == sender && readListing(reply, listing))
            keep(sender, listing);
        if (fetchAgain && !owner.empty()) {
            fetchAgain = false;
            fetch();
        }
    }

    void closed() override {
        owner.clear();
        fetching = fetchAgain = false;
        forgetCopy();
    }

    void lettingGo() override {
        ownerPresent = !owner.empty();
        publishedSerial = copySerial;
    }

    // ---- A request ---------------------------------------------------------

    // Under the lock.
    std::optional<WindowEntries> windows(SteadyClock::time_point deadline) {
        if (!bus.isOpen()) {
            std::string found;
            if (!bus.open(deadline, found)) return std::nullopt;
            owner = std::move(found);
        }
        if (owner.empty()) return std::nullopt;

        sd_bus_message* reply = nullptr;
        Outcome result = Outcome::answered;
        bool serialRead = true;
        // Without a copy of this owner's there is nothing to prove: the list
        // itself is asked for at once, one round trip to a shell that may
        // be busy rather than two.
        if (copy && copyOwner == owner) {
            result = bus.call("GetSerial", deadline, &reply);
            std::uint64_t serial = 0;
            const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
            serialRead = result == Outcome::answered && sender && sd_bus_message_read(reply, "t", &serial) >= 0;
            const std::string from = sender ? sender : "";
            sd_bus_message_unref(reply);
            reply = nullptr;
            if (serialRead && from == copyOwner && serial == copySerial) return copy;
        }
        if (result == Outcome::answered && serialRead) {
            result = bus.call("GetWindows", deadline, &reply);
            Listing listing;
            const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
            if (result == Outcome::answered && sender && readListing(reply, listing)) {
                keep(sender, listing);
                sd_bus_message_unref(reply);
                return copy;
            }
            sd_bus_message_unref(reply);
        }
        switch (result) {
            case Outcome::absent: return std::nullopt;
            case Outcome::broken: bus.close(); return std::nullopt;
            case Outcome::answered:  // with something else than what was asked
            case Outcome::unresponsive: return noWindows();
        }
        return std::nullopt;
    }
};

GnomeShellWindowList::GnomeShellWindowList() : session_(std::make_unique<Session>()) {}
GnomeShellWindowList::~GnomeShellWindowList() = default;

std::optional<WindowEntries> GnomeShellWindowList::windows(SteadyClock::time_point deadline) {
    Session& s = *session_;
    s.bus.countCallsAfresh();
    const ShellBus::Hold held = s.bus.hold(deadline);
    if (!held) {
        // The reader is stuck behind the bus; the owner is still there.
        if (!s.ownerPresent) return std::nullopt;
        return noWindows();
    }
    return s.windows(deadline);
}

void GnomeShellWindowList::disconnect() {
    Session& s = *session_;
    const ShellBus::Hold held = s.bus.hold(SteadyClock::time_point::max());
    s.bus.close();
}

unsigned GnomeShellWindowList::callsInLastRequest() const { return session_->bus.callsCounted(); }
std::uint64_t GnomeShellWindowList::copySerial() const { return session_->publishedSerial; }

namespace {

GnomeShellWindowList& processList() {
    static GnomeShellWindowList list;
    return list;
}

}  // namespace

std::optional<WindowEntries> gnomeShellWindows(SteadyClock::time_point deadline) {
    return processList().windows(deadline);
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
