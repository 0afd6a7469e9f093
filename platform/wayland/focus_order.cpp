#include "focus_order.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "bounded_json.h"
#include "unix_socket.h"

namespace wayland {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeaderBytes = sizeof kMagic + 8;
constexpr std::uint32_t kGetTree = 4;
// A tree of a few thousand views; a larger reply is not read.
constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// Only what the order needs is kept of the tree.
bool wantedMember(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kWanted = {
        "id", "name", "app_id", "focused", "focus", "nodes", "floating_nodes", "window_properties", "class", "shell"};
    return std::find(kWanted.begin(), kWanted.end(), name) != kWanted.end();
}

std::string textOf(const JsonValue* value) { return value && value->isText() ? value->text : std::string{}; }

// A view has a shell (sway writes "xdg_shell" or "xwayland") or an app_id
// member (null for X11 windows); other containers have neither.
bool isView(const JsonValue& node) { return node.member("shell") || node.member("app_id"); }

void walk(const JsonValue& node, std::vector<FocusView>& out) {
    if (isView(node)) {
        FocusView view;
        if (const JsonValue* id = node.member("id"); id && id->isInteger()) view.id = id->integer;
        view.title = textOf(node.member("name"));
        view.appId = textOf(node.member("app_id"));
        if (view.appId.empty())
            if (const JsonValue* properties = node.member("window_properties"))
                view.appId = textOf(properties->member("class"));
        const JsonValue* focused = node.member("focused");
        view.focused = focused && focused->kind == JsonValue::Kind::boolean && focused->boolean;
        out.push_back(std::move(view));
    }
    std::vector<const JsonValue*> children;
    for (const char* list : {"nodes", "floating_nodes"})
        if (const JsonValue* items = node.member(list); items && items->kind == JsonValue::Kind::array)
            for (const JsonValue& child : items->items)
                if (child.kind == JsonValue::Kind::object) children.push_back(&child);
    // Most recently focused first, as `focus` lists them; children it does
    // not list (never focused) after, in tree order.
    std::multimap<std::int64_t, std::size_t> byId;  // alike ids in tree order
    for (std::size_t i = 0; i < children.size(); ++i)
        if (const JsonValue* id = children[i]->member("id"); id && id->isInteger()) byId.emplace(id->integer, i);
    std::vector<bool> visited(children.size(), false);
    if (const JsonValue* focus = node.member("focus"); focus && focus->kind == JsonValue::Kind::array) {
        for (const JsonValue& id : focus->items) {
            if (!id.isInteger()) continue;
            auto [first, last] = byId.equal_range(id.integer);
            for (auto it = first; it != last; ++it) {
                if (visited[it->second]) continue;
                visited[it->second] = true;
                walk(*children[it->second], out);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < children.size(); ++i)
        if (!visited[i]) walk(*children[i], out);
}

bool sameKey(const AnnouncedToplevel& toplevel, const FocusView& view) {
    return toplevel.title == view.title && toplevel.appId == view.appId;
}

// How pairing toplevel i with views[order[i]] fits: not at all (a title or
// app id differs), by titles and app ids, or by those with every activated
// toplevel on a focused view too (pinned).
enum class Fit { none, keys, pinned };

Fit fitByPosition(const std::vector<AnnouncedToplevel>& toplevels, const std::vector<FocusView>& views,
                  const std::vector<std::size_t>& order) {
    if (toplevels.size() != order.size()) return Fit::none;
    Fit fit = Fit::pinned;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!sameKey(toplevels[i], views[order[i]])) return Fit::none;
        if (toplevels[i].activated != views[order[i]].focused) fit = Fit::keys;
    }
    return fit;
}

bool sendAll(int fd, const char* data, std::size_t size, SteadyClock::time_point deadline) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, millisecondsLeft(deadline)) <= 0) return false;
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t size, SteadyClock::time_point deadline) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;  // closed before the whole reply
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        pollfd p{fd, POLLIN, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    }
    return true;
}

// The tree's payload when answered; absent when the compositor itself does
// not listen there; broken or unresponsive when it answered badly or late.
struct TreeReply {
    Outcome outcome = Outcome::absent;
    std::string payload;
};

TreeReply askTree(const std::string& path, const CompositorPeer& compositor, SteadyClock::time_point deadline) {
    SocketConnection socket = connectUnixSocket(path, false, deadline);
    if (socket.state != Outcome::answered) return {};
    const int fd = socket.fd.get();
    // Another compositor's socket (a stale SWAYSOCK, a session in another
    // runtime directory) would order windows it does not have.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != compositor.pid) return {};

    char header[kHeaderBytes];
    std::memcpy(header, kMagic, sizeof kMagic);
    const std::uint32_t length = 0, type = kGetTree;
    std::memcpy(header + sizeof kMagic, &length, 4);
    std::memcpy(header + sizeof kMagic + 4, &type, 4);
    const auto failed = [&] {
        return TreeReply{SteadyClock::now() < deadline ? Outcome::broken : Outcome::unresponsive, {}};
    };
    if (!sendAll(fd, header, sizeof header, deadline)) return failed();
    if (!receiveAll(fd, header, sizeof header, deadline)) return failed();
    std::uint32_t replyLength, replyType;
    std::memcpy(&replyLength, header + sizeof kMagic, 4);
    std::memcpy(&replyType, header + sizeof kMagic + 4, 4);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || replyType != kGetTree || replyLength > kMaxReplyBytes)
        return {Outcome::broken, {}};
    std::string payload(replyLength, '\0');
    if (!receiveAll(fd, payload.data(), payload.size(), deadline)) return failed();
    return {Outcome::answered, std::move(payload)};
}

}  // namespace

std::optional<std::vector<FocusView>> focusOrderFromTree(std::string_view json, SteadyClock::time_point deadline) {
    const std::optional<JsonValue> tree = parseJson(json, {.deadline = deadline}, wantedMember);
    if (!tree || tree->kind != JsonValue::Kind::object) return std::nullopt;
    std::vector<FocusView> views;
    walk(*tree, views);
    return views;
}

std::vector<std::optional<std::size_t>> matchViews(const std::vector<AnnouncedToplevel>& toplevels,
                                                   const std::vector<FocusView>& views) {
    std::vector<std::size_t> byCreation(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) byCreation[i] = i;
    std::stable_sort(byCreation.begin(), byCreation.end(),
                     [&](std::size_t a, std::size_t b) { return views[a].id < views[b].id; });
    std::vector<std::size_t> newestFirst(byCreation.rbegin(), byCreation.rend());

    // Announced oldest first or newest first: take the direction that fits,
    // the pinned one when both do (titles alike in both directions).
    std::vector<std::optional<std::size_t>> result(toplevels.size());
    const Fit oldest = fitByPosition(toplevels, views, byCreation);
    const Fit newest = fitByPosition(toplevels, views, newestFirst);
    const std::vector<std::size_t>* order = nullptr;
    if (oldest != Fit::none && (oldest == Fit::pinned || newest != Fit::pinned))
        order = &byCreation;
    else if (newest != Fit::none)
        order = &newestFirst;
    if (order) {
        for (std::size_t i = 0; i < toplevels.size(); ++i) result[i] = (*order)[i];
        return result;
    }

    // The lists differ (a window came or went between them): pair within
    // each group of equal title and app id, by creation.
    std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> free;
    for (std::size_t view : byCreation) free[{views[view].title, views[view].appId}].push_back(view);
    auto take = [&](std::vector<std::size_t>& candidates, std::size_t view) {
        candidates.erase(std::find(candidates.begin(), candidates.end(), view));
        return view;
    };
    for (std::size_t i = 0; i < toplevels.size(); ++i) {
        if (!toplevels[i].activated) continue;
        auto group = free.find({toplevels[i].title, toplevels[i].appId});
        if (group == free.end()) continue;
        for (std::size_t view : group->second)
            if (views[view].focused) {
                result[i] = take(group->second, view);
                break;
            }
    }
    for (std::size_t i = 0; i < toplevels.size(); ++i) {
        if (result[i]) continue;
        auto group = free.find({toplevels[i].title, toplevels[i].appId});
        if (group == free.end() || group->second.empty()) continue;
        result[i] = take(group->second, group->second.front());
    }
    return result;
}

std::optional<std::vector<FocusView>> swayFocusOrder(const CompositorPeer& compositor,
                                                     SteadyClock::time_point deadline) {
    if (compositor.pid <= 0) return std::nullopt;
    std::vector<std::string> paths;
    if (const char* named = std::getenv("SWAYSOCK"); named && *named) paths.emplace_back(named);
    // Where sway puts it: the runtime directory, /tmp without one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    paths.push_back(std::string(runtime && *runtime ? runtime : "/tmp") + "/sway-ipc." +
                    std::to_string(compositor.uid) + "." + std::to_string(compositor.pid) + ".sock");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0 && paths[i] == paths[0]) break;
        const TreeReply reply = askTree(paths[i], compositor, deadline);
        if (reply.outcome == Outcome::answered) return focusOrderFromTree(reply.payload, deadline);
        if (reply.outcome != Outcome::absent) break;  // it answered badly: asking again would only cost more time
    }
    return std::nullopt;
}

}  // namespace wayland
