// The rules of the audio layer over a pulse server, kept apart from the
// connection so they can be tested with made-up clients and processes:
// which pid a client really has, which recording streams count as
// microphone use, and how processes become audio objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "declared_processes.h"

namespace pulse {

// The properties of a client or stream that the layer looks at, as the
// server sent them (values up to their first zero byte, not yet checked for
// UTF-8). A key that is absent is not in the map.
using PulseProperties = std::map<std::string, std::string, std::less<>>;

// The property keys read from clients and streams.
inline constexpr const char* kPulseReadKeys[] = {
    "application.process.id",        "application.process.binary", "application.id",
    "pipewire.access.portal.app_id", "stream.capture.sink",        "stream.monitor",
};

// What the layer asks of the running system.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // The file name of the process's executable; empty when unknown.
    virtual std::string executableName(int pid) const = 0;
    // Host pids whose innermost namespace pid is nsPid, for processes that
    // live in a nested pid namespace (a sandbox).
    virtual std::vector<int> sandboxedPids(int nsPid) const = 0;
};

// An executable's file name as libpulse declares it for its client
// (application.process.binary): every byte that does not start a
// well-formed character becomes '_' (pa_utf8_filter; it also refuses
// noncharacters such as U+FFFE and U+FDD0). PipeWire's own clients declare
// the bytes unchanged, and pipewire-pulse passes either on as it got it.
std::string pulseFilteredName(std::string_view bytes);

// A declared pid: decimal digits only, 1 to 2^31-1; nothing otherwise.
std::optional<int> parseDeclaredPid(std::string_view text);

// The host pid of the client, or 0 when its declared pid does not check
// out. The client declares application.process.id and
// application.process.binary itself; through the pulse protocol nothing
// vouches for them (PipeWire's pipewire.sec.pid is the pulse server's own
// pid), so a pid is trusted only when a process with that pid runs an
// executable of the declared name. A sandboxed client declares its pid as
// seen inside the sandbox: then the one host process whose innermost pid is
// that and whose executable matches is taken. Where nothing checks out, or
// more than one sandboxed process would, the client is left out rather than
// attributed to a process that may not be it. The executable's name is
// compared as it is and as libpulse would have declared it.
int verifiedPid(const PulseProperties& client, const ProcessTable& processes);

// The pid whose executable verifiedPid reads first: the declared one, when
// the client declares a program too; nothing otherwise.
std::optional<int> pidToVerify(const PulseProperties& client);

// A boolean property as PipeWire writes it: "true" or "1".
bool propertyIsTrue(const PulseProperties& properties, std::string_view key);

struct RecordingStream {
    std::uint32_t client;  // the server's client index; none for server-owned streams
    bool hasClient;
    bool corked;
    bool fromMonitorSource;  // the source is the monitor of an output
    std::string resampleMethod;
    PulseProperties properties;
};

// True when the stream is microphone use: running, not recording what the
// machine plays (a monitor source; PipeWire's stream.capture.sink) and not
// a level meter (peak detection: PulseAudio's "peaks" resampler, PipeWire's
// stream.monitor).
bool countsAsMicrophoneUse(const RecordingStream& stream);

// The application's identifier, as valid UTF-8: application.id, else the
// sandbox's app id that PipeWire reports; empty when neither is set.
std::string applicationIdentifier(const PulseProperties& client);

struct PulseClient {
    std::uint32_t index;
    PulseProperties properties;
};

struct AudioProcess {
    int pid;
    bool capturing;
    std::string applicationId;  // empty for none
    // For a process known by declaration only (pid is a stand-in): the
    // executable's file name as declared, valid UTF-8 without '/'.
    std::string declaredName;
};

// Stand-in pids for processes the probe cannot look up (the server's
// clients are in another pid namespace): one per declared process (the
// declared pid and executable), from kFirstStandInPid up, kept while the
// process stays in consecutive lists and never given to another one.
class StandInPids {
public:
    std::vector<int> assign(const std::vector<std::string>& keys);

private:
    std::map<std::string, int, std::less<>> byKey_;
    int next_ = kFirstStandInPid;
};

// The declared executable's file name as the stand-in's name: valid UTF-8,
// the part after the last '/' (a file name is declared; a path is taken by
// its last part, as the program would take it).
std::string declaredExecutableName(const PulseProperties& client);

// One entry per client process with a verified pid, in the order its first
// client was listed: capturing when any stream of any of its clients counts.
// With standIns (the server's processes are not visible from here), no pid
// is verified: each declared process (declared pid and executable) is one
// entry under a stand-in pid, named by its declaration.
std::vector<AudioProcess> audioProcesses(const std::vector<PulseClient>& clients,
                                         const std::vector<RecordingStream>& streams, const ProcessTable& processes,
                                         StandInPids* standIns = nullptr);

// Hands the stand-ins of this list, with their declared names, to the
// process-information calls; the stand-ins of earlier lists are forgotten.
void declareStandIns(const std::vector<AudioProcess>& processes);

// Audio object ids for processes: non-zero, never the system object's 1,
// unique, and kept for a pid as long as it stays in consecutive lists, so a
// stale id never names another process by accident.
class AudioObjectIds {
public:
    // The ids for these pids, in order; pids of earlier lists that are not
    // in this one lose their ids.
    std::vector<std::uint32_t> assign(const std::vector<int>& pids);

private:
    std::map<int, std::uint32_t> byPid_;
    std::uint32_t next_ = 2;
};

}  // namespace pulse
