#include "pulse_connection.h"

#include <dlfcn.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "server_string.h"

namespace pulse {

namespace {

// libpulse logs through its own logger, which writes to standard error by
// default and is not part of the public headers; the library that holds it
// is already loaded with libpulse, so its "null" target is set through the
// dynamic linker. Where the symbols are missing there is nothing to silence.
void silenceLibraryLog() {
    using ParseTarget = void* (*)(const char*);
    using SetTarget = void (*)(void*);
    using FreeTarget = void (*)(void*);
    const auto parse = reinterpret_cast<ParseTarget>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
    const auto set = reinterpret_cast<SetTarget>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
    const auto release = reinterpret_cast<FreeTarget>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
    if (!parse || !set || !release) return;
    if (void* target = parse("null")) {
        set(target);  // copies the target
        release(target);
    }
}

// The variables that decide where libpulse looks; the process's own
// environment changes only by its own hand (tests), never from outside.
constexpr const char* kPlaceVariables[] = {
    "PULSE_SERVER",
    "PULSE_CLIENTCONFIG",
    "PULSE_CONFIG_PATH",
    "PULSE_COOKIE",
    "PULSE_RUNTIME_PATH",
    "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME",
    "HOME",
    "DISPLAY",
};

std::string placeEnvironment() {
    std::string key;
    for (const char* name : kPlaceVariables) {
        const std::optional<std::string> value = processEnvironment(name);
        key += value ? "=" + *value : "-";
        key += '\0';
    }
    return key;
}

// After a failed connection to where the settings point, how long until
// the next try when nothing there changes.
constexpr auto kRetryAfter = std::chrono::seconds(2);

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool PulseServerPlace::mayBeThere() {
    const std::string key = placeEnvironment();
    if (!loaded_ || key != environmentKey_ || changed()) {
        environmentKey_ = key;
        reload();
    }
    if (unreachableSince_ && SteadyClock::now() - *unreachableSince_ < kRetryAfter) return false;
    unreachableSince_.reset();
    return mayBeThere_;
}

void PulseServerPlace::unreachable() { unreachableSince_ = SteadyClock::now(); }

bool PulseServerPlace::changed() {
    if (!watching_) return true;
    char buffer[4096];
    bool any = false;
    while (true) {
        const ssize_t got = ::read(notices_.get(), buffer, sizeof buffer);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: all read. Anything else: the notices cannot be trusted.
        if (got < 0 && errno != EAGAIN) return true;
        return any;
    }
}

void PulseServerPlace::reload() {
    // Read, watch what was looked at, read again: a change made while the
    // watches were being set is in the second read, any later one is noticed.
    settings_ = readClientSettings(processEnvironment);
    watch();
    settings_ = readClientSettings(processEnvironment);
    servers_ = pulseServerString(settings_, processEnvironment);
    mayBeThere_ = pulseServerMayBeThere(settings_, processEnvironment);
    loaded_ = true;
    unreachableSince_.reset();
}

// Watches the folders of every settings file, cookie and socket looked at;
// a folder that does not exist is watched through the nearest one that does.
void PulseServerPlace::watch() {
    watching_ = false;
    notices_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notices_.valid()) return;
    std::vector<std::string> places = settings_.filesLookedAt;
    if (const auto runtime = processEnvironment("PULSE_RUNTIME_PATH")) places.push_back(*runtime + "/native");
    if (const auto xdg = processEnvironment("XDG_RUNTIME_DIR"); xdg && !xdg->empty())
        places.push_back(*xdg + "/pulse/native");
    places.push_back("/var/run/pulse/native");
    if (const auto servers = pulseServerString(settings_, processEnvironment)) {
        for (const std::string_view entry : serverEntries(*servers)) {
            const ServerAddress address = serverAddress(entry);
            if (address.kind == ServerAddress::Kind::socket && !address.machineBound) places.emplace_back(address.path);
        }
    }
    constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                       IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    std::set<std::string> folders;
    for (const std::string& place : places) {
        if (place.empty() || place.front() != '/') continue;
        folders.insert(place.back() == '/' ? place.substr(0, place.size() - 1) : parentOf(place));
    }
    constexpr std::size_t kMostWatches = 64;
    std::size_t made = 0;
    for (std::string folder : folders) {
        while (true) {
            if (::inotify_add_watch(notices_.get(), folder.c_str(), kChanges) >= 0) break;
            if ((errno != ENOENT && errno != ENOTDIR) || folder == "/") return;  // unwatchable: read every time
            folder = parentOf(folder);
        }
        if (++made > kMostWatches) return;
    }
    watching_ = true;
}

PulseConnection::PulseConnection() {
    // The log goes first: libpulse may already complain while it makes the
    // loop (out of descriptors, say).
    silenceLibraryLog();
    loop_ = pa_threaded_mainloop_new();
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop();
    pa_threaded_mainloop_unlock(loop_);
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}

bool PulseConnection::good() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

void PulseConnection::wake() { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::waitOnce(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    // The loop's wait has no time limit: a timer on the loop wakes it.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(left),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
        },
        loop_);
    if (!timer) return false;
    pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return true;
}

void PulseConnection::unlock() { pa_threaded_mainloop_unlock(loop_); }
void PulseConnection::lock() { pa_threaded_mainloop_lock(loop_); }

void PulseConnection::onState(pa_context*, void* userdata) { static_cast<PulseConnection*>(userdata)->wake(); }

bool PulseConnection::dropIfDead() {
    if (!context_ || good()) return false;
    drop();
    return true;
}

void PulseConnection::drop() {
    if (!context_) return;
    if (beforeDrop_) beforeDrop_(beforeDropData_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    cookie_.reset();
}

// A new context, made so that libpulse reads nothing the probe has not
// bounded: the client settings and the cookie it would read itself (with
// blocking calls) are read here from regular files only and handed over as
// in-memory copies, and SSH_CONNECTION is out of sight while the context is
// made, since with it libpulse 16 connects to $DISPLAY with no time limit
// to read the X root window's settings. The environment is changed only
// for the length of that call, with the loop locked: the loop's thread
// runs nothing of libpulse meanwhile, and it never reads the environment.
bool PulseConnection::newContext(const PulseClientSettings& settings) {
    // The server string goes to the connect call, without its named hosts
    // (it wins over PULSE_SERVER there); the display's host is followed only
    // when it needs no resolver.
    PulseClientSettings passed = settings;
    const bool displayLiteral = displayHostIsLocalOrLiteral(processEnvironment);
    std::erase_if(passed.entries, [displayLiteral](const auto& entry) {
        return entry.first == "default-server" || (entry.first == "auto-connect-display" && !displayLiteral);
    });
    std::optional<MemoryFile> configuration = MemoryFile::holding(passed.configurationText());
    // Without a cookie libpulse sends zeros, as it does when it finds none.
    std::optional<MemoryFile> cookie =
        MemoryFile::holding(settings.cookie.empty() ? std::string(kPulseCookieSize, '\0') : settings.cookie);
    if (!configuration || !cookie) return false;
    // Without /proc the copies cannot be opened by path, and libpulse
    // would go on to the unbounded files itself.
    if (::access(cookie->path().c_str(), R_OK) != 0) return false;
    {
        const EnvironmentOverride hidden({{"SSH_CONNECTION", std::nullopt},
                                          {"PULSE_COOKIE", std::nullopt},
                                          {"PULSE_CLIENTCONFIG", configuration->path()}});
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "probe");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "probe", properties);
        pa_proplist_free(properties);
    }
    if (!context_) return false;
    pa_context_set_state_callback(context_, onState, this);
    // Read when the connection is set up, so it stays until the connection goes.
    if (pa_context_load_cookie_from_file(context_, cookie->path().c_str()) < 0) {
        drop();
        return false;
    }
    cookie_ = std::move(cookie);
    ++contextsMade_;
    return true;
}

bool PulseConnection::connect(SteadyClock::time_point deadline) {
    if (!loop_) return false;
    dropIfDead();
    if (!context_) {
        // With no server to reach, a request costs no context and no file
        // lookups: the places are read again only when one of them changes.
        if (!place_.mayBeThere()) return false;
        if (!newContext(place_.settings())) return false;
        // The thread starts with the first context, after the environment
        // was last changed for it.
        if (!started_) {
            if (pa_threaded_mainloop_start(loop_) < 0) {
                drop();
                return false;
            }
            started_ = true;
        }
        const std::optional<std::string>& servers = place_.servers();
        // No autospawn: when no server runs, the list is simply not there.
        if (pa_context_connect(context_, servers ? servers->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            drop();
            place_.unreachable();
            return false;
        }
    }
    const bool ready = waitUntil(deadline, [this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    if (!ready && dropIfDead()) place_.unreachable();
    return ready;
}

ServerProcesses PulseConnection::serverProcesses(SteadyClock::time_point deadline) {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return ServerProcesses::unknown;
    if (serverProcessesOf_ == contextsMade_) return serverProcesses_;
    // The socket libpulse reached: a TCP server's peer has no credentials,
    // and its clients are checked against /proc as before.
    const char* server = pa_context_get_server(context_);
    const std::optional<std::string> path = server ? serverSocketPath(server) : std::nullopt;
    if (!path) return ServerProcesses::unknown;
    const ServerProcesses found = serverProcessesAt(*path, deadline);
    if (found != ServerProcesses::unknown) {
        serverProcesses_ = found;
        serverProcessesOf_ = contextsMade_;
    }
    return found;
}

#if defined(__SANITIZE_THREAD__)
// libpulse is not built for ThreadSanitizer: it publishes its lazily made
// static mutexes through atomics the sanitizer cannot see, so the first lock
// of one on a second thread reads as a race on the mutex itself. Only
// reports inside libpulse's own mutex code are dropped; the locks still
// order everything else. Weak, so a build that gathers its own list wins.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif

}  // namespace pulse
