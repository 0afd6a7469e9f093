// Runs the built probe as a host does: through pipes, one line in, one
// line out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

class ProbeProcess {
public:
    // How to start it, when not as the built probe itself: a launcher put
    // before it (say, setpriv to run it as another user) and another copy
    // of the probe (say, an installed one).
    struct Launch {
        std::vector<std::string> launcher;
        std::string binary;  // empty: the built probe
    };
    // Starts the probe with exactly this environment ("NAME=value" entries)
    // and these extra arguments.
    explicit ProbeProcess(std::vector<std::string> environment, std::vector<std::string> arguments = {},
                          Launch launch = {});
    ~ProbeProcess();

    // False when the probe no longer reads (its end of the pipe is closed).
    bool write(std::string_view bytes);
    void closeInput();
    // The host stops reading answers.
    void closeOutput();
    // One line without its line feed, or nothing when none arrives in time
    // or output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything written until the probe closes its output.
    std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The exit status, or -1 when it does not exit in time (it is killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What the probe wrote to standard error so far.
    std::string errorOutput();
    // The most memory the probe has held so far (VmHWM), in KiB; -1 when
    // unknown.
    long peakResidentKiB() const;
    // The memory it holds now (VmRSS), in KiB; -1 when unknown.
    long residentKiB() const;
    pid_t pid() const { return child_.pid(); }

    // One request, one answer.
    std::optional<std::string> ask(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string errorDirectory_;  // standard error goes to a file in here
    ChildProcess child_;
};

// An environment in which the probe can reach no audio server and no
// display: an empty runtime directory of its own and nothing else.
std::vector<std::string> isolatedEnvironment(const std::string& runtimeDirectory);

// The path of the probe binary under test.
std::string probeBinary();

// bwrap's words for running the built probe as Flatpak runs an app: a pid
// namespace of its own (and a network one, when asked), the root read-only,
// fresh /dev, /proc, /run and /tmp, the probe's folder in sight. The caller
// adds the sockets the app is granted.
std::vector<std::string> flatpakLikeSandbox(bool ownNetwork);

// Whether a parsed line is a report: an object of exactly the members
// "etkin", "titles" and "sahipler", each an array of strings, "titles" and
// "sahipler" of equal length.
bool wellFormedReport(const nlohmann::json& report);

// Parses a report line; fails the current test unless it is a JSON object
// with exactly the members "etkin", "titles" and "sahipler", each an array
// of strings, "titles" and "sahipler" of equal length.
nlohmann::json parseReport(const std::string& line);

// A fresh private directory, removed with its contents by removeTree.
std::string makeTempDirectory();
void removeTree(const std::string& path);
