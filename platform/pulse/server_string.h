// Server strings as libpulse reads them (PULSE_SERVER, client.conf's
// default-server, the server a context reports): whitespace-separated
// entries, each an optional "{machine-id}", then a path, "unix:PATH", or
// [tcp:|tcp4:|tcp6:]HOST[:PORT] with an IPv6 host in brackets or bare.
// One reader of an entry serves every rule below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_settings.h"

namespace pulse {

struct ServerAddress {
    enum class Kind {
        socket,     // a local socket: `path`
        host,       // a host: `host`, without brackets, prefix or port
        malformed,  // an unclosed "{" or "[": libpulse gives up on it
    };
    Kind kind = Kind::malformed;
    bool machineBound = false;  // began with "{machine-id}": tried only on that machine
    std::string_view path;      // as written after "unix:", maybe relative or empty
    std::string host;
};

// One entry, read as libpulse's parser reads it.
ServerAddress serverAddress(std::string_view entry);

// The entries of a server string, in the order libpulse tries them.
std::vector<std::string_view> serverEntries(std::string_view servers);

bool isLiteralAddress(const std::string& host);

// Whether libpulse would need a resolver for this entry of a server string:
// it names a host rather than a local socket or a literal IPv4 or IPv6
// address. libpulse resolves on a thread of its own, which a resolver that
// never answers holds for seconds and which is joined when the connection
// goes, so such entries are never handed to it.
bool needsResolver(std::string_view entry);

// The server string libpulse would follow (PULSE_SERVER, else client.conf's
// default-server) with the entries that need a resolver left out; nothing
// when neither names any server, empty when every entry needed a resolver.
std::optional<std::string> pulseServerString(const PulseClientSettings& settings, const EnvironmentLookup& environment);

// Whether libpulse's auto-connect-display would try a host that needs no
// resolver: $DISPLAY has no host part, or a literal address.
bool displayHostIsLocalOrLiteral(const EnvironmentLookup& environment);

// Whether libpulse could find a server to connect to, by its own rules,
// without trying: the server string (PULSE_SERVER, else client.conf's
// default-server, without entries that need a resolver) names only local
// sockets and none of them exists, or nothing; or,
// with no server string, neither the user's socket (PULSE_RUNTIME_PATH or
// $XDG_RUNTIME_DIR/pulse, "native" in it) nor the system's
// (/var/run/pulse/native) exists and auto-connect-localhost and
// auto-connect-display are off. Anything this cannot judge cheaply (a TCP
// address, a runtime directory derived from the machine id) counts as
// maybe there.
bool pulseServerMayBeThere(const PulseClientSettings& settings, const EnvironmentLookup& environment,
                           const std::string& systemSocket = "/var/run/pulse/native");

// The local socket in a server string as libpulse reports the one it
// connected to ("unix:/path" or "/path", maybe after "{machine-id}");
// nothing for TCP and anything else.
std::optional<std::string> serverSocketPath(std::string_view server);

}  // namespace pulse
