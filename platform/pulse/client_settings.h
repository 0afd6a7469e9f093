// What libpulse reads before it talks to a server, read here instead under
// the probe's own bounds: the client settings (client.conf and its drop-in
// folder) and the authentication cookie. libpulse opens these with blocking
// calls, so a FIFO or a device in their place would hold a request forever;
// here only regular files of bounded size are read, opened without waiting.
// libpulse is then handed copies of what was read (MemoryFile below, under
// an EnvironmentOverride, as pulse_connection.cpp makes its context).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bounded_file.h"
#include "file_descriptor.h"

namespace pulse {

// Looks up an environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> processEnvironment(const char* name);

inline constexpr std::size_t kPulseCookieSize = 256;

struct PulseClientSettings {
    // The settings libpulse would apply, in its reading order, for the keys
    // that matter to a client that only looks; a later entry wins.
    std::vector<std::pair<std::string, std::string>> entries;
    // Where the files said the server is (default-server); nothing for the
    // library's defaults. PULSE_SERVER in the environment still wins.
    std::optional<std::string> defaultServer;
    // The cookie libpulse would send: kPulseCookieSize bytes, or empty
    // when none of its places holds one.
    std::string cookie;
    // Every place looked at for settings or a cookie, whether or not it
    // exists (a folder ends in '/'): what a change must touch to matter.
    std::vector<std::string> filesLookedAt;
    // Settings files read, and their bytes in all, in this load.
    std::size_t filesRead = 0;
    std::size_t bytesRead = 0;

    // The entries as a client.conf of their own, with nothing that could
    // make libpulse open another file.
    std::string configurationText() const;
};

// Follows libpulse's order: PULSE_CLIENTCONFIG alone when set; else
// PULSE_CONFIG_PATH/client.conf, else ~/.pulse/client.conf, then
// ~/.config/pulse/client.conf; the system's /etc/pulse/client.conf only when
// no personal file exists; then the chosen file's ".d" folder (*.conf, in
// name order). The cookie: PULSE_COOKIE, client.conf's cookie-file, the
// config home's pulse/cookie, ~/.pulse-cookie; the first that holds one.
// Not followed: the X root window's PULSE_COOKIE and PULSE_SERVER, which
// libpulse reads only in a remote-login session (SSH_CONNECTION).
PulseClientSettings readClientSettings(const EnvironmentLookup& environment,
                                       const std::string& systemConfiguration = "/etc/pulse/client.conf");

// A file that exists only in memory, for handing libpulse a copy of what
// was read; its path opens the same file anew.
class MemoryFile {
public:
    // Nothing when the file cannot be made.
    static std::optional<MemoryFile> holding(const std::string& contents);
    std::string path() const;

private:
    explicit MemoryFile(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

// Sets or removes environment variables for the life of the object and puts
// the earlier values back after. Only for a thread that nothing else runs
// beside while it lives: the environment is shared by the whole process.
class EnvironmentOverride {
public:
    // Each entry: a name and its value for now, nothing to remove it.
    explicit EnvironmentOverride(std::vector<std::pair<std::string, std::optional<std::string>>> changes);
    ~EnvironmentOverride();
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pulse
