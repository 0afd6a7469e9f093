// The unprivileged user that compositors and their clients run as when the
// tests run as root (as in CI): sway, KWin and gnome-shell refuse root or
// misbehave as root. Not root, the tests run everything as themselves.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char* kTestUser = "probe-test";

class TestUser {
public:
    // Fails the current test when the tests run as root and the user is
    // missing (.ci/install-deps --all creates it).
    TestUser();

    bool found() const { return found_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The command as that user (through setpriv, ended with the test
    // process); unchanged when the tests do not run as root.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    // Makes the file or folder the user's; fails the current test when it cannot.
    void own(const std::string& path) const;
    // A copy of the program at `path` in `directory`, which the user can
    // run (the build tree may be closed to it); made once.
    static std::string runnableCopy(const std::string& path, const std::string& directory);

private:
    bool found_ = false;
    bool switchUser_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};
