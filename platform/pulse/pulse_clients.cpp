/*
 * Turns the clients and recording streams of a pulse server into a list of audio processes, and
 * gives processes object ids. audioProcesses works in one of two ways: it checks declared pids
 * against a ProcessTable and drops clients that fail, or, given a StandInPids, groups clients by
 * what they declare and numbers the groups. Streams are then matched to the entries by client
 * index to mark which are capturing. StandInPids and AudioObjectIds carry state from call to call,
 * so the same object must serve successive lists for numbers to stay put.
 */
#include "pulse_clients.h"

#include <algorithm>
#include <set>

#include "utf8_text.h"

namespace pulse {

namespace {

// The pointer leads into the map itself and is good only while the map is left alone. Null means
// the key is absent, which differs from a value that is empty.
const std::string* property(const PulseProperties& properties, std::string_view key) {
    const auto found = properties.find(key);
    return found == properties.end() ? nullptr : &found->second;
}

bool acceptedByFilter(std::uint32_t ch) {
    if (ch >= 0x110000) return false;
    if ((ch & 0xFFFFF800) == 0xD800) return false;
    if (ch >= 0xFDD0 && ch <= 0xFDEF) return false;
    // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
    // 0xFFFF.
    if ((ch & 0xFFFE) == 0xFFFE) return false;
    return true;
}

// The length of the character that starts at `at` as libpulse's filter
// takes it; 0 when it replaces the byte.
std::size_t filteredCharacter(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t size;
    std::uint32_t value, least;
    if ((lead & 0xE0) == 0xC0) {
        // The mask leaves out the lead's lowest bit, so value may differ from the real code point,
        // but it is only checked and never returned. Leads C0 and C1 give 0 and end below 0x80, so
        // they are refused; C2 to DF give at least 0x80.
        size = 2, least = 0x80, value = lead & 0x1E;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, least = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, least = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < size; ++i) {
        // A character cut off by the end of the text is refused here, before the missing byte
        // would be read.
        if (at + i >= bytes.size() || (byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // The least value refuses overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800.
    if (value < least || !acceptedByFilter(value)) return 0;
    return size;
}

}  // namespace

// Valid characters pass unchanged and each refused byte becomes one '_', so the result is never
// longer than the input: "a", FF, "b" gives "a_b". The text ends at the first zero byte.
std::string pulseFilteredName(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size() && bytes[at] != '\0';) {
        if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
            out += bytes[at++];
            continue;
        }
        const std::size_t size = filteredCharacter(bytes, at);
        if (size == 0) {
            out += '_';
            // Moves by one byte only, since the next byte may start a valid character. A cut-off
            // E2 82 therefore gives two underscores.
            ++at;
        } else {
            out.append(bytes.substr(at, size));
            at += size;
        }
    }
    return out;
}

std::optional<int> parseDeclaredPid(std::string_view text) {
    // Ten characters are enough for 2147483647, and ten digits cannot overflow the 64-bit sum.
    // Larger values such as 2147483648 are refused after the loop.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> pidToVerify(const PulseProperties& client) {
    const std::string* declared = property(client, "application.process.id");
    const std::string* binary = property(client, "application.process.binary");
    // A pid declared without a program cannot be checked against anything, so it counts as no pid.
    if (!declared || !binary || binary->empty()) return std::nullopt;
    return parseDeclaredPid(*declared);
}

int verifiedPid(const PulseProperties& client, const ProcessTable& processes) {
    const std::optional<int> pid = pidToVerify(client);
    if (!pid) return 0;
    // Not null here: pidToVerify returns a pid only when the binary is declared and not empty.
    const std::string* binary = property(client, "application.process.binary");
    const auto runs = [&](int candidate) {
        const std::string name = processes.executableName(candidate);
        // An unknown executable gives an empty name and never matches.
        return !name.empty() && (name == *binary || pulseFilteredName(name) == *binary);
    };
    // A match on the declared pid itself settles it, and sandboxed processes are not looked at. If
    // a client declares 7 and host pid 7 runs another program, the processes whose inner pid is 7
    // are tried next.
    if (runs(*pid)) return *pid;
    int match = 0;
    for (int candidate : processes.sandboxedPids(*pid)) {
        // Processes with the right inner pid but another program do not make the result ambiguous.
        if (!runs(candidate)) continue;
        if (match != 0 && match != candidate) return 0;  // two sandboxes, same pid and program: unknowable
        match = candidate;
    }
    return match;
}

bool propertyIsTrue(const PulseProperties& properties, std::string_view key) {
    const std::string* value = property(properties, key);
    return value && (*value == "true" || *value == "1");
}

bool countsAsMicrophoneUse(const RecordingStream& stream) {
    if (stream.corked || stream.fromMonitorSource) return false;
    if (propertyIsTrue(stream.properties, "stream.capture.sink")) return false;
    if (stream.resampleMethod == "peaks" || propertyIsTrue(stream.properties, "stream.monitor")) return false;
    return true;
}

// An empty application.id counts as unset, so the portal's id is tried next.
std::string applicationIdentifier(const PulseProperties& client) {
    for (const char* key : {"application.id", "pipewire.access.portal.app_id"}) {
        const std::string* value = property(client, key);
        if (value && !value->empty()) return toValidUtf8(*value);
    }
    return {};
}

// "/usr/bin/foo" gives "foo", and a name without a slash is taken whole.
std::string declaredExecutableName(const PulseProperties& client) {
    const std::string* binary = property(client, "application.process.binary");
    if (!binary) return {};
    const std::size_t slash = binary->rfind('/');
    return toValidUtf8(slash == std::string::npos ? *binary : binary->substr(slash + 1));
}

std::vector<int> StandInPids::assign(const std::vector<std::string>& keys) {
    std::map<std::string, int, std::less<>> kept;
    std::set<int> used;
    // Pids of known keys are reserved in a pass of their own, so that a new key early in the list
    // cannot be given one that belongs to a key further on.
    for (const std::string& key : keys) {
        const auto old = byKey_.find(key);
        if (old != byKey_.end() && kept.emplace(key, old->second).second) used.insert(old->second);
    }
    std::vector<int> pids;
    pids.reserve(keys.size());
    for (const std::string& key : keys) {
        auto found = kept.find(key);
        if (found == kept.end()) {
            // The range (about a billion) starts over only after that many
            // new declarations, and then skips the stand-ins still in use.
            const auto advance = [this] { next_ = next_ == 0x7FFFFFFF ? kFirstStandInPid : next_ + 1; };
            while (used.count(next_)) advance();
            found = kept.emplace(key, next_).first;
            used.insert(next_);
            advance();
        }
        pids.push_back(found->second);
    }
    // Replacing the map forgets the keys that are not in this list, which frees their pids for use
    // after the range starts over.
    byKey_ = std::move(kept);
    return pids;
}

std::vector<AudioProcess> audioProcesses(const std::vector<PulseClient>& clients,
                                         const std::vector<RecordingStream>& streams, const ProcessTable& processes,
                                         StandInPids* standIns) {
    std::vector<AudioProcess> result;
    // Holds positions rather than pointers, because result may move its elements as it grows.
    std::map<std::uint32_t, std::size_t> entryOfClient;  // client index -> position in result
    if (standIns) {
        // Nothing here can check a declaration, and a pid that means
        // something here would name the wrong process: the declaration is
        // all there is, under a pid no process can have.
        std::map<std::string, std::size_t, std::less<>> entryOfKey;
        std::vector<std::string> keys;
        for (const PulseClient& client : clients) {
            const std::string* declared = property(client.properties, "application.process.id");
            const std::string* binary = property(client.properties, "application.process.binary");
            std::string key = declared ? *declared : std::string();
            // The zero byte keeps the two parts apart: without it, pid 12 with "3x" and pid 123
            // with "x" would give the same key. The values end before their first zero byte, so
            // neither can contain one.
            key += '\0';
            if (binary) key += *binary;
            // result.size() is the position the new entry is about to get. The key is copied into
            // the map here, so it can still be moved into keys below.
            auto [entry, added] = entryOfKey.try_emplace(key, result.size());
            if (added) {
                result.push_back({0, false, {}, declaredExecutableName(client.properties)});
                keys.push_back(std::move(key));
            }
            AudioProcess& process = result[entry->second];
            // Several clients may share an entry; the first identifier that is not empty stays.
            if (process.applicationId.empty()) process.applicationId = applicationIdentifier(client.properties);
            entryOfClient.emplace(client.index, entry->second);
        }
        const std::vector<int> pids = standIns->assign(keys);
        // keys and result grew together, so position i means the same process in both. The pids
        // can be filled in only now, since assign needs the whole list at once.
        for (std::size_t i = 0; i < result.size(); ++i) result[i].pid = pids[i];
    } else {
        std::map<int, std::size_t> entryOfPid;
        for (const PulseClient& client : clients) {
            const int pid = verifiedPid(client.properties, processes);
            // A client that does not check out gets no entry in entryOfClient, so its streams are
            // passed over below.
            if (pid <= 0) continue;
            auto [entry, added] = entryOfPid.try_emplace(pid, result.size());
            if (added) result.push_back({pid, false, {}, {}});
            AudioProcess& process = result[entry->second];
            if (process.applicationId.empty()) process.applicationId = applicationIdentifier(client.properties);
            entryOfClient.emplace(client.index, entry->second);
        }
    }
    for (const RecordingStream& stream : streams) {
        // The client index means nothing without hasClient, so that is tested before the lookup.
        if (!stream.hasClient || !countsAsMicrophoneUse(stream)) continue;
        const auto entry = entryOfClient.find(stream.client);
        if (entry != entryOfClient.end()) result[entry->second].capturing = true;
    }
    return result;
}

void declareStandIns(const std::vector<AudioProcess>& processes) {
    std::map<int, std::string> names;
    for (const AudioProcess& process : processes)
        if (isStandInPid(process.pid)) names.emplace(process.pid, process.declaredName);
    procDeclareProcesses(std::move(names));
}

// Works in two passes like StandInPids::assign. A new object gives 2 and 3 for pids 50, 60; then
// 60, 70 gives 3 and 4.
std::vector<std::uint32_t> AudioObjectIds::assign(const std::vector<int>& pids) {
    std::map<int, std::uint32_t> kept;
    std::set<std::uint32_t> used;
    for (int pid : pids) {
        const auto old = byPid_.find(pid);
        if (old != byPid_.end() && kept.emplace(pid, old->second).second) used.insert(old->second);
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(pids.size());
    for (int pid : pids) {
        auto found = kept.find(pid);
        if (found == kept.end()) {
            // 0 names no object and 1 is the system object; skip ids still in use.
            while (next_ < 2 || used.count(next_)) ++next_;
            // The counter moves on with each new id, so an id that was given up is not handed out
            // again until the 32-bit counter has wrapped around.
            found = kept.emplace(pid, next_++).first;
            used.insert(found->second);
        }
        ids.push_back(found->second);
    }
    byPid_ = std::move(kept);
    return ids;
}

}  // namespace pulse
