#include "server_string.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

namespace pulse {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

bool isTrue(std::string_view value) { return value == "1" || value == "yes" || value == "true" || value == "on"; }

bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool isLiteralAddress(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// After libpulse's own reader (pulsecore/parseaddr.c).
ServerAddress serverAddress(std::string_view entry) {
    ServerAddress address;
    if (entry.starts_with('{')) {
        const std::size_t close = entry.find('}');
        if (close == std::string_view::npos) return address;
        entry.remove_prefix(close + 1);
        address.machineBound = true;
    }
    if (entry.starts_with('/') || entry.starts_with("unix:")) {
        if (entry.starts_with("unix:")) entry.remove_prefix(5);
        address.kind = ServerAddress::Kind::socket;
        address.path = entry;
        return address;
    }
    // A bare IPv6 address holds colons that are not a port's.
    if (isLiteralAddress(std::string(entry))) {
        address.kind = ServerAddress::Kind::host;
        address.host = std::string(entry);
        return address;
    }
    for (std::string_view prefix : {"tcp:", "tcp4:", "tcp6:"})
        if (entry.starts_with(prefix)) {
            entry.remove_prefix(prefix.size());
            break;
        }
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return address;
        address.host = std::string(entry.substr(1, close - 1));
    } else {
        address.host = std::string(entry.substr(0, entry.rfind(':')));
    }
    address.kind = ServerAddress::Kind::host;
    return address;
}

std::vector<std::string_view> serverEntries(std::string_view servers) {
    std::vector<std::string_view> entries;
    while (true) {
        const std::size_t begin = servers.find_first_not_of(kBlanks);
        if (begin == std::string_view::npos) break;
        servers.remove_prefix(begin);
        const std::size_t end = std::min(servers.find_first_of(kBlanks), servers.size());
        entries.push_back(servers.substr(0, end));
        servers.remove_prefix(end);
    }
    return entries;
}

bool needsResolver(std::string_view entry) {
    const ServerAddress address = serverAddress(entry);
    return address.kind == ServerAddress::Kind::host && !isLiteralAddress(address.host);
}

namespace {

std::string withoutNamedHosts(std::string_view servers) {
    std::string kept;
    for (const std::string_view entry : serverEntries(servers)) {
        if (needsResolver(entry)) continue;
        if (!kept.empty()) kept += ' ';
        kept += entry;
    }
    return kept;
}

}  // namespace

std::optional<std::string> pulseServerString(const PulseClientSettings& settings,
                                             const EnvironmentLookup& environment) {
    std::optional<std::string> servers = environment("PULSE_SERVER");
    if (!servers) servers = settings.defaultServer;
    if (!servers || servers->find_first_not_of(kBlanks) == std::string::npos) return std::nullopt;
    return withoutNamedHosts(*servers);
}

bool displayHostIsLocalOrLiteral(const EnvironmentLookup& environment) {
    const std::optional<std::string> display = environment("DISPLAY");
    if (!display) return true;
    const std::string host = display->substr(0, display->find(':'));
    return host.empty() || isLiteralAddress(host);
}

bool pulseServerMayBeThere(const PulseClientSettings& settings, const EnvironmentLookup& environment,
                           const std::string& systemSocket) {
    if (const std::optional<std::string> servers = pulseServerString(settings, environment)) {
        for (const std::string_view entry : serverEntries(*servers)) {
            const ServerAddress address = serverAddress(entry);
            // TCP, a machine id, or other forms: not judged here.
            if (address.kind != ServerAddress::Kind::socket || address.machineBound || !address.path.starts_with('/'))
                return true;
            if (pathExists(std::string(address.path))) return true;
        }
        return false;  // only sockets that are not there, or only hosts that would need a resolver
    }
    for (const auto& [key, value] : settings.entries) {
        if (key == "auto-connect-localhost" && isTrue(value)) return true;
        if (key == "auto-connect-display" && isTrue(value) && displayHostIsLocalOrLiteral(environment)) {
            const std::optional<std::string> display = environment("DISPLAY");
            if (display && display->find(':') != 0) return true;
        }
    }
    std::optional<std::string> runtime = environment("PULSE_RUNTIME_PATH");
    if (!runtime) {
        const std::optional<std::string> xdg = environment("XDG_RUNTIME_DIR");
        if (!xdg || xdg->empty()) return true;  // a place named after the machine id
        runtime = *xdg + "/pulse";
    }
    return pathExists(*runtime + "/native") || pathExists(systemSocket);
}

std::optional<std::string> serverSocketPath(std::string_view server) {
    const ServerAddress address = serverAddress(server);
    if (address.kind != ServerAddress::Kind::socket || !address.path.starts_with('/')) return std::nullopt;
    return std::string(address.path);
}

}  // namespace pulse
