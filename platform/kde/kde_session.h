// One connection to KWin and the window list it keeps by the events of
// org_kde_plasma_window_management, read as they arrive by the
// connection's own thread (wayland_connection.h), so KWin never queues
// events for us (it drops a client whose buffer fills); the listeners apply
// each change under the connection's lock. Proving the copy current is one
// wl_display.sync, whose answer follows every event sent before it; a
// window announced just before it gets its details from a request of ours,
// answered after that sync: then one more round trip brings them.
//
// KWin is untrusted: texts are cut at 16 KiB and made valid UTF-8, at most
// 4096 windows are kept, and at most 64 stacking reads are in flight.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor_service.h"
#include "plasma-window-management-client.h"
#include "wayland_connection.h"

namespace kde {

class KdeSession;

// One reading of the stacking order (version 17 and later): the uuids as
// they come, bottom first, until `done`.
struct StackingRead {
    KdeSession* session = nullptr;
    org_kde_plasma_stacking_order* handle = nullptr;
    std::vector<std::string> uuids;
};

struct Window {
    KdeSession* session = nullptr;
    org_kde_plasma_window* handle = nullptr;
    std::string uuid;
    std::uint64_t announced = 0;  // order of appearance
    std::string title, appId;
    std::optional<int> pid;
    std::uint32_t state = 0;
    bool ready = false;  // its initial state is complete
};

class KdeSession final : public KeptList {
public:
    ~KdeSession() override { close(); }

    // Connects and reads the globals (the manager is bound as it is announced).
    Outcome open(const std::string& path, SteadyClock::time_point deadline) override;
    // The windows and the stacking, then each window's details.
    Outcome read(SteadyClock::time_point deadline) override;
    // One round trip (two when windows appeared just before it): answered
    // when the copy is current.
    Outcome prove(SteadyClock::time_point deadline) override;
    bool ended() override;
    WindowEntries entries() override;
    bool connected() const override { return connection_.connected(); }

private:
    void close();
    // Windows whose details, or stacking reads whose answer, are still to come.
    bool anythingPending();
    // Asks for the stacking order (version 17 and later); under the lock.
    void readStacking();

    // Listeners: all run on the reader thread, under the connection's lock.
    static void handleGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version);
    static void handleGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    static void handleShowDesktopChanged(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleWindow(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void handleStackingOrder(void*, org_kde_plasma_window_management*, wl_array*) {}
    static void handleStackingOrderUuids(void* data, org_kde_plasma_window_management*, const char* uuids);
    static void handleWindowWithUuid(void* data, org_kde_plasma_window_management*, std::uint32_t, const char* uuid);
    static void handleStackingChanged(void* data, org_kde_plasma_window_management*);
    static void handleStackingWindow(void* data, org_kde_plasma_stacking_order*, const char* uuid);
    static void handleStackingDone(void* data, org_kde_plasma_stacking_order*);
    static void handleTitle(void* data, org_kde_plasma_window*, const char* title);
    static void handleAppId(void* data, org_kde_plasma_window*, const char* appId);
    static void handleState(void* data, org_kde_plasma_window*, std::uint32_t flags);
    static void handleUnmapped(void* data, org_kde_plasma_window*);
    static void handleInitialState(void* data, org_kde_plasma_window*);
    static void handlePid(void* data, org_kde_plasma_window*, std::uint32_t pid);
    static void ignoreNumber(void*, org_kde_plasma_window*, std::int32_t) {}
    static void ignoreText(void*, org_kde_plasma_window*, const char*) {}
    static void ignoreTwoTexts(void*, org_kde_plasma_window*, const char*, const char*) {}
    static void ignoreEvent(void*, org_kde_plasma_window*) {}
    static void ignoreParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
    static void ignoreGeometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                               std::uint32_t) {}

    static constexpr wl_registry_listener kRegistryListener = {
        .global = handleGlobal,
        .global_remove = handleGlobalRemove,
    };
    static constexpr org_kde_plasma_window_management_listener kManagerListener = {
        .show_desktop_changed = handleShowDesktopChanged,
        .window = handleWindow,
        .stacking_order_changed = handleStackingOrder,
        .stacking_order_uuid_changed = handleStackingOrderUuids,
        .window_with_uuid = handleWindowWithUuid,
        .stacking_order_changed_2 = handleStackingChanged,
    };
    static constexpr org_kde_plasma_stacking_order_listener kStackingListener = {
        .window = handleStackingWindow,
        .done = handleStackingDone,
    };
    static constexpr org_kde_plasma_window_listener kWindowListener = {
        .title_changed = handleTitle,
        .app_id_changed = handleAppId,
        .state_changed = handleState,
        .virtual_desktop_changed = ignoreNumber,
        .themed_icon_name_changed = ignoreText,
        .unmapped = handleUnmapped,
        .initial_state = handleInitialState,
        .parent_window = ignoreParent,
        .geometry = ignoreGeometry,
        .icon_changed = ignoreEvent,
        .pid_changed = handlePid,
        .virtual_desktop_entered = ignoreText,
        .virtual_desktop_left = ignoreText,
        .application_menu = ignoreTwoTexts,
        .activity_entered = ignoreText,
        .activity_left = ignoreText,
        .resource_name_changed = ignoreText,
        .client_geometry = ignoreGeometry,
    };

    WaylandConnection connection_;
    wl_registry* registry_ = nullptr;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::uint32_t managerName_ = 0;
    bool managerGone_ = false;
    std::map<std::string, Window> windows_;  // by uuid; handles point at the values
    std::vector<std::string> stacking_;      // uuids, bottom first
    // Stacking reads asked and not yet done, oldest first: each answer
    // replaces the order, so the last one done is the newest.
    std::vector<std::unique_ptr<StackingRead>> stackingReads_;
    std::uint64_t nextAnnounced_ = 1;
    bool changed_ = true;
    WindowEntries built_;
};

}  // namespace kde
