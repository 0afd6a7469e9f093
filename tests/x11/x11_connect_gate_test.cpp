// Whether connecting is worth trying: a local display nobody listened on
// waits for a new socket file at its path; everything else is tried on
// every call.
#include "x11_connect_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "x11/x_session.h"

using namespace x11;  // the service's insides, which this file reaches

namespace {

// A display number nobody uses, and its socket path, made and replaced
// by the test (a plain file: the gate only looks at it).
class FreeDisplay {
public:
    FreeDisplay() {
        int n = 1200;
        while (n < 1260 && !displayNumberFree(n)) ++n;
        number_ = n < 1260 ? n : -1;
    }
    ~FreeDisplay() { std::remove(path().c_str()); }
    bool found() const { return number_ >= 0; }
    std::string display(const std::string& host = {}) const { return host + ":" + std::to_string(number_); }
    std::string path() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
    // A new file at the path, made before the old one goes, so that it is
    // another file (another inode) however fast this runs.
    bool makeSocketFile() const {
        const std::string next = path() + ".next";
        std::ofstream(next).put('\n');
        return std::rename(next.c_str(), path().c_str()) == 0;
    }

private:
    int number_ = -1;
};

TEST(X11ConnectGate, OnlyALocalDisplayNobodyListenedOnWaitsForItsSocket) {
    struct Case {
        const char* name;
        std::function<void(ConnectGate&, const FreeDisplay&)> steps;
        bool socketFile;  // there before the failed attempt
    };
    const Case cases[] = {
        {"nobody listened, no socket file: declined until one appears",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display(), true);
             EXPECT_FALSE(gate.worthTrying(d.display()));
             EXPECT_FALSE(gate.worthTrying(d.display())) << "asked again without a change";
             ASSERT_TRUE(d.makeSocketFile());
             EXPECT_TRUE(gate.worthTrying(d.display())) << "a socket file appeared";
         },
         false},
        {"nobody listened behind a socket file: declined until it is replaced",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display(), true);
             EXPECT_FALSE(gate.worthTrying(d.display()));
             ASSERT_TRUE(d.makeSocketFile());
             EXPECT_TRUE(gate.worthTrying(d.display())) << "another socket file stands there";
         },
         true},
        {"another display at the same socket is tried",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display(), true);
             EXPECT_TRUE(gate.worthTrying(d.display("unix")));
             EXPECT_FALSE(gate.worthTrying(d.display()));
         },
         false},
        {"a server that failed us is tried again at once",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display(), true);
             gate.failed(d.display(), false);
             EXPECT_TRUE(gate.worthTrying(d.display()));
         },
         false},
        {"a connection made forgets the decline",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display(), true);
             gate.succeeded();
             EXPECT_TRUE(gate.worthTrying(d.display()));
         },
         false},
        {"a TCP display has no socket file and is tried on every call",
         [](ConnectGate& gate, const FreeDisplay& d) {
             gate.failed(d.display("127.0.0.1"), true);
             EXPECT_TRUE(gate.worthTrying(d.display("127.0.0.1")));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FreeDisplay display;
        ASSERT_TRUE(display.found());
        if (c.socketFile) {
            ASSERT_TRUE(display.makeSocketFile());
        }
        ConnectGate gate;
        EXPECT_TRUE(gate.worthTrying(display.display())) << "nothing declined yet";
        c.steps(gate, display);
    }
}

}  // namespace
