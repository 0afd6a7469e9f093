// The probe on a private headless labwc, a wlroots compositor that offers
// the wlroots toplevel list but no focus history: the active window comes
// first from the very first request, and the rest in the documented order
// (by appearance), the same for every fresh read. Built only where labwc is
// installed (the desktop stage's newer userlands).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/commands.h"
#include "support/probe_process.h"
#include "support/test_user.h"
#include "wayland/sway_session.h"  // Toplevels

namespace {

using namespace std::chrono_literals;

class LabwcSession {
public:
    LabwcSession() {
        if (!user_.found()) return;
        directory_ = makeTempDirectory();
        runtime_ = directory_ + "/run";
        ::mkdir(runtime_.c_str(), 0700);
        user_.own(directory_);
        user_.own(runtime_);
        ::chmod(directory_.c_str(), 0755);
        labwc_ = std::make_unique<ChildProcess>(
            user_.wrap({LABWC_BINARY}),
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + runtime_,
                                     "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
            ChildProcess::Options{true, false, false, directory_ + "/labwc.log"});
        // It names its socket itself.
        started_ = waitUntil(
            [&] {
                if (DIR* dir = ::opendir(runtime_.c_str())) {
                    while (const dirent* entry = ::readdir(dir)) {
                        const std::string name = entry->d_name;
                        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
                    }
                    ::closedir(dir);
                }
                return labwc_->running() && !socket_.empty();
            },
            30s);
        if (!started_) ADD_FAILURE() << "labwc did not start; see " << directory_ << "/labwc.log";
    }
    ~LabwcSession() {
        if (labwc_) labwc_->stop();
        labwc_.reset();
        if (!directory_.empty()) removeTree(directory_);
    }

    bool started() const { return started_; }
    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_,
                "PULSE_SERVER=unix:" + runtime_ + "/no-server"};
    }
    std::unique_ptr<ChildProcess> toplevelHelper() {
        return std::make_unique<ChildProcess>(user_.wrap({TestUser::runnableCopy(WAYLAND_TOPLEVEL_MAKER, directory_)}),
                                              environment(), ChildProcess::Options{true, true, true, {}});
    }
    std::vector<std::string> freshTitles() const {
        ProbeProcess probe(environment());
        const std::optional<std::string> line = probe.ask();
        std::vector<std::string> titles;
        if (!line) return titles;
        const nlohmann::json report = parseReport(*line);
        if (report.contains("titles"))
            for (const auto& title : report["titles"]) titles.push_back(title.get<std::string>());
        return titles;
    }

private:
    TestUser user_;
    std::string directory_, runtime_, socket_;
    std::unique_ptr<ChildProcess> labwc_;
    bool started_ = false;
};

TEST(LabwcWindows, EveryWindowIsListedWithTheActiveOneInFrontAndTheSameOrderOnEveryFreshRead) {
    LabwcSession labwc;
    ASSERT_TRUE(labwc.started());
    Toplevels toplevels(labwc.toplevelHelper());
    // labwc gives each new window the focus: the last opened is the active one.
    for (const char* title : {"One", "Two", "Three"}) ASSERT_TRUE(toplevels.open(title, "org.example.Labwc"));
    std::vector<std::string> first;
    ASSERT_TRUE(waitUntil(
        [&] {
            first = labwc.freshTitles();
            return first.size() == 3;
        },
        10s));
    EXPECT_EQ(first.front(), "Three") << ::testing::PrintToString(first);
    // Below the front, by appearance: never a guess that differs between reads.
    for (int read = 0; read < 3; ++read) EXPECT_EQ(labwc.freshTitles(), first) << "read " << read;
}

}  // namespace
