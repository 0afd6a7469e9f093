// Processes known only by what the audio server declares for them: when
// the probe runs in a pid namespace of its own (a Flatpak or bubblewrap
// sandbox), the server's clients live in another one and their pids mean
// nothing here. The audio layer then hands out stand-in pids for them, and
// the process-information calls answer those from the declarations.
//
// A stand-in can never name a real process: the kernel gives out no pid at
// or above PID_MAX_LIMIT (2^22) in any namespace, and stand-ins start at
// 2^30. The calls answer a stand-in only from the latest set declared and
// never read /proc for it, and a pid below the stand-in range is never
// looked up among the declarations.
#pragma once

#include <map>
#include <optional>
#include <string>

inline constexpr int kFirstStandInPid = 1 << 30;

inline bool isStandInPid(int pid) { return pid >= kFirstStandInPid; }

// Replaces the declared processes: stand-in pid -> executable file name
// as declared (valid UTF-8, no '/'; may be empty). Stand-ins not in the
// set are unknown from now on.
void procDeclareProcesses(std::map<int, std::string> names);

// The declared executable file name of a stand-in; nothing when it is not
// (or no longer) declared.
std::optional<std::string> procDeclaredName(int pid);
