// Process names and parents from /proc, against real processes.
#include <gtest/gtest.h>

#include <libproc.h>

#include "audio/mikrofon.h"
#include "proc_parsers.h"
#include "process_facts.h"
#include "procfs.h"
#include "support/commands.h"
#include "support/probe_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace proc;  // the service's insides, which this file reaches

namespace fs = std::filesystem;

namespace {

// A child running a copy of sleep under the given file name.
class SleepingChild {
public:
    SleepingChild(const fs::path& directory, const std::string& name) : path_(directory / name) {
        fs::copy_file(SLEEP_BINARY, path_);
        fs::permissions(path_, fs::perms::owner_all);
        std::string program = path_.string(), seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        char* envp[] = {nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
    }
    ~SleepingChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    pid_t pid() const { return pid_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    pid_t pid_ = -1;
};

class ProcessInfo : public ::testing::Test {
protected:
    void SetUp() override { directory_ = makeTempDirectory(); }
    void TearDown() override { removeTree(directory_); }
    std::string directory_;
};

TEST_F(ProcessInfo, NamesAChildAndItsParent) {
    // Spaces, parentheses and a byte that is not UTF-8: the name survives
    // whole, the byte as U+FFFD, and /proc/PID/stat still parses.
    const std::string name = "a) b (c \xFF";
    SleepingChild child(directory_, name);
    ASSERT_GT(child.pid(), 0);

    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    const int length = proc_pidpath(child.pid(), path, sizeof path);
    EXPECT_EQ(length, static_cast<int>(child.path().string().size()));
    EXPECT_EQ(std::string(path), child.path().string());

    EXPECT_EQ(surecAdi(child.pid()), "a) b (c \xEF\xBF\xBD");
    EXPECT_EQ(ustSurec(child.pid()), getpid());
    EXPECT_EQ(surecAdi(ustSurec(child.pid())), fs::path(fs::read_symlink("/proc/self/exe")).filename().string());
}

TEST_F(ProcessInfo, ARemovedExecutableKeepsItsName) {
    SleepingChild child(directory_, "removed-recorder");
    ASSERT_GT(child.pid(), 0);
    // The kernel only knows the path once the program runs.
    for (int i = 0; i < 500 && surecAdi(child.pid()) != "removed-recorder"; ++i) usleep(2000);
    fs::remove(child.path());
    EXPECT_EQ(surecAdi(child.pid()), "removed-recorder");
}

TEST_F(ProcessInfo, ProcessesThatAreGoneOrNeverWereGiveNothing) {
    pid_t gone = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    for (pid_t pid : {gone, 0, -1, INT_MAX}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(surecAdi(pid), "");
        EXPECT_EQ(ustSurec(pid), 0);
    }
}

TEST(ProcessInfoCalls, RefuseWhatMacOSRefuses) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    EXPECT_EQ(proc_pidpath(getpid(), path, 512), 0);  // below the smallest size macOS accepts
    EXPECT_EQ(proc_pidpath(getpid(), path, PROC_PIDPATHINFO_MAXSIZE + 1), 0);
    proc_bsdinfo info{};
    EXPECT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO + 1, 0, &info, sizeof info), 0);
    EXPECT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info - 1), 0);
    EXPECT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.pbi_ppid, static_cast<uint32_t>(getppid()));
}

// A copy of a program under a name of our choosing.
fs::path copyOf(const fs::path& directory, const char* program, const std::string& name) {
    const fs::path path = directory / name;
    fs::copy_file(program, path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::string linkOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// Waits until the kernel shows the process running this program.
bool runs(pid_t pid, const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
        if (linkOf(pid) == name) return true;
        usleep(1000);
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& arguments, int* input = nullptr) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe[2] = {-1, -1};
    if (input) {
        if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        ::close(pipe[0]);
        *input = pipe[1];
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// What the probe is told about a process, as one survey sees it.
struct Seen {
    std::string name;
    pid_t parent;
};

Seen seen(pid_t pid) { return {surecAdi(pid), ustSurec(pid)}; }

// Facts kept between surveys are never stale: each case changes a process
// in a way that sends no event, and the next survey must tell.
class ProcessFactsOverTime : public ProcessInfo {};

TEST_F(ProcessFactsOverTime, AProcessThatEndsIsForgotten) {
    const fs::path first = copyOf(directory_, SLEEP_BINARY, "short-lived");
    const pid_t pid = spawn({first.string(), "60"});
    ASSERT_TRUE(runs(pid, "short-lived"));
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "short-lived");
    EXPECT_EQ(seen(pid).parent, getpid());
    end(pid);
    // The next survey: the process has ended, so nothing of it holds.
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "");
    EXPECT_EQ(seen(pid).parent, 0);
}

TEST_F(ProcessFactsOverTime, AReusedPidIsNeverTakenForTheProcessThatHadIt) {
    // Root chooses a new process's pid (clone3's set_tid): the pid of one
    // that just ended, running another program.
    ASSERT_EQ(geteuid(), 0u) << "choosing a pid needs root, as CI runs the tests";
    const fs::path first = copyOf(directory_, SLEEP_BINARY, "first-holder");
    const fs::path second = copyOf(directory_, SLEEP_BINARY, "second-holder");
    const pid_t pid = spawn({first.string(), "60"});
    ASSERT_TRUE(runs(pid, "first-holder"));
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "first-holder");
    end(pid);

    // A helper child makes the second holder, so that its parent differs
    // from the first holder's too.
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t helper = ::fork();
    if (helper == 0) {
        const pid_t made = spawnAt(pid, {second.string(), "60"});
        const int error = errno;
        if (::write(report[1], &made, sizeof made) != sizeof made || ::write(report[1], &error, sizeof error) < 0)
            ::_exit(1);
        if (made > 0) ::waitpid(made, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t made = -1;
    int error = 0;
    const bool told =
        ::read(report[0], &made, sizeof made) == sizeof made && ::read(report[0], &error, sizeof error) == sizeof error;
    ::close(report[0]);
    const ScopeGuard ending([&] {
        if (made > 0) ::kill(made, SIGKILL);
        end(helper);
    });
    ASSERT_TRUE(told);
    ASSERT_EQ(made, pid) << "the pid was taken by another process meanwhile: " << std::strerror(error);
    ASSERT_TRUE(runs(pid, "second-holder"));
    // The next survey: nothing of the first holder may be reused.
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "second-holder");
    EXPECT_EQ(seen(pid).parent, helper);
}

// The sandbox index is kept while /proc's listing stays the same: a new
// process, also one given the pid of one that just ended, must change it.
TEST_F(ProcessFactsOverTime, AProcessMadeSinceChangesTheListingAlsoUnderAReusedPid) {
    ASSERT_EQ(geteuid(), 0u) << "choosing a pid needs root, as CI runs the tests";
    const fs::path program = copyOf(directory_, SLEEP_BINARY, "listed");
    const auto entryOf = [](pid_t pid) -> std::optional<ProcEntry> {
        for (const ProcEntry& entry : procListing())
            if (entry.pid == pid) return entry;
        return std::nullopt;
    };
    const std::vector<ProcEntry> before = procListing();
    ASSERT_FALSE(before.empty());
    const pid_t pid = spawn({program.string(), "60"});
    ASSERT_TRUE(runs(pid, "listed"));
    const std::optional<ProcEntry> first = entryOf(pid);
    ASSERT_TRUE(first);
    EXPECT_NE(procListing(), before);
    end(pid);

    const pid_t made = spawnAt(pid, {program.string(), "60"});
    ASSERT_EQ(made, pid) << "the pid was taken by another process meanwhile: " << std::strerror(errno);
    ASSERT_TRUE(runs(pid, "listed"));
    const std::optional<ProcEntry> second = entryOf(pid);
    ASSERT_TRUE(second);
    EXPECT_NE(second->inode, first->inode) << "a reused pid looks like the process that had it";
    end(pid);
}

TEST_F(ProcessFactsOverTime, AProcessThatExecsIsSeenUnderItsNewName) {
    const fs::path shell = copyOf(directory_, "/bin/sh", "before-exec");
    const fs::path after = copyOf(directory_, SLEEP_BINARY, "after-exec");
    int input = -1;
    const pid_t pid = spawn({shell.string(), "-c", "read line; exec \"$0\" 60", after.string()}, &input);
    ASSERT_TRUE(runs(pid, "before-exec"));
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "before-exec");
    ASSERT_EQ(::write(input, "\n", 1), 1);
    ASSERT_TRUE(runs(pid, "after-exec"));
    procSurveyBegins();
    EXPECT_EQ(seen(pid).name, "after-exec");
    EXPECT_EQ(seen(pid).parent, getpid());
    ::close(input);
    end(pid);
}

// The audio layer reads the executables of the processes it expects while
// its barrier is out: what is read so is that survey's answer, read once,
// and nothing is opened for a process not held already.
TEST_F(ProcessFactsOverTime, AReadAheadIsTheSurveysAnswerAndOpensNothingNew) {
    const fs::path before = copyOf(directory_, "/bin/sh", "ahead-before");
    const fs::path after = copyOf(directory_, SLEEP_BINARY, "ahead-after");
    int input = -1;
    const pid_t held = spawn({before.string(), "-c", "read line; exec \"$0\" 60", after.string()}, &input);
    const pid_t stranger = spawn({after.string(), "60"});
    ASSERT_TRUE(runs(held, "ahead-before"));
    ASSERT_TRUE(runs(stranger, "ahead-after"));
    ProcessFacts facts;
    facts.surveyBegins();
    EXPECT_EQ(fs::path(facts.executablePath(held)).filename(), "ahead-before");
    ASSERT_EQ(::write(input, "\n", 1), 1);
    ASSERT_TRUE(runs(held, "ahead-after"));

    facts.surveyBegins();
    const ProcessFacts::Counts start = facts.counts();
    facts.readPathAhead(held);
    facts.readPathAhead(stranger);
    EXPECT_EQ(facts.counts().pathReads - start.pathReads, 1) << "the held process only";
    EXPECT_EQ(facts.counts().opens, start.opens) << "no handle for a process not held";
    EXPECT_EQ(facts.held(), 1u);
    EXPECT_EQ(fs::path(facts.executablePath(held)).filename(), "ahead-after") << "the exec before it is seen";
    EXPECT_EQ(facts.counts().pathReads - start.pathReads, 1) << "answered from the read ahead";
    ::close(input);
    end(held);
    end(stranger);
}

TEST_F(ProcessFactsOverTime, AChildWhoseParentEndsIsSeenWithItsNewParent) {
    // Made the subreaper, this process adopts the orphan: a known new parent.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path shell = copyOf(directory_, "/bin/sh", "first-parent");
    const fs::path leaf = copyOf(directory_, SLEEP_BINARY, "orphan");
    int input = -1;
    // The middle process starts the leaf and waits for a line; its output
    // is not needed: the leaf is found as its child through /proc.
    const pid_t middle = spawn({shell.string(), "-c", "\"$0\" 60 & read line", leaf.string()}, &input);
    ASSERT_TRUE(runs(middle, "first-parent"));
    pid_t child = 0;
    for (int i = 0; i < 1000 && child == 0; ++i) {
        std::ifstream children("/proc/" + std::to_string(middle) + "/task/" + std::to_string(middle) + "/children");
        children >> child;
        if (child == 0) usleep(1000);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(runs(child, "orphan"));
    procSurveyBegins();
    EXPECT_EQ(seen(child).parent, middle);
    EXPECT_EQ(surecAdi(seen(child).parent), "first-parent");
    end(middle);
    // The next survey: the parent has ended, so the child was adopted.
    procSurveyBegins();
    EXPECT_EQ(seen(child).parent, getpid());
    ::close(input);
    end(child);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessFactsOverTime, ASurveyReadsEachProcessOnceKeepsItsParentAndWaitsOnceForAll) {
    const fs::path program = copyOf(directory_, SLEEP_BINARY, "counted");
    std::vector<pid_t> pids;
    for (int i = 0; i < 10; ++i) pids.push_back(spawn({program.string(), "60"}));
    for (const pid_t pid : pids) ASSERT_TRUE(runs(pid, "counted"));
    procSurveyBegins();
    for (const pid_t pid : pids) seen(pid);
    const ProcessFacts::Counts before = systemProcessFacts().counts();
    // The program asks the name twice (the audio layer's check, the
    // description) and the parent once per survey.
    for (int survey = 0; survey < 3; ++survey) {
        procSurveyBegins();
        for (const pid_t pid : pids) {
            for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(seen(pid).name, "counted");
            EXPECT_EQ(surecAdi(seen(pid).parent), fs::read_symlink("/proc/self/exe").filename().string());
        }
    }
    const ProcessFacts::Counts after = systemProcessFacts().counts();
    EXPECT_EQ(after.pathReads - before.pathReads, 3 * (10 + 1)) << "one name read per survey, for each and the parent";
    EXPECT_EQ(after.parentReads - before.parentReads, 0) << "the parent is kept while it lives";
    EXPECT_EQ(after.checks - before.checks, 3) << "one wait per survey tells which of them ended";
    for (const pid_t pid : pids) end(pid);
    procSurveyBegins();  // their handles go, leaving the descriptor tests their room
}

// With no survey under way nothing is answered from an earlier look.
TEST_F(ProcessFactsOverTime, OutsideASurveyEachCallLooksAgain) {
    const fs::path program = copyOf(directory_, SLEEP_BINARY, "unsurveyed");
    const pid_t pid = spawn({program.string(), "60"});
    ASSERT_TRUE(runs(pid, "unsurveyed"));
    ProcessFacts facts;
    EXPECT_EQ(fs::path(facts.executablePath(pid)).filename(), "unsurveyed");
    EXPECT_EQ(facts.parentPid(pid), getpid());
    end(pid);
    EXPECT_EQ(facts.executablePath(pid), "");
    EXPECT_EQ(facts.parentPid(pid), std::nullopt);
    EXPECT_EQ(facts.held(), 1u) << "only the parent is held";
}

// Descriptors the test process holds now.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the directory's own
}

// Handles held = processes alive: a host runs the probe for days while
// clients come and go, and a pidfd kept past its process is a descriptor
// lost for good.
TEST_F(ProcessFactsOverTime, TheHandlesOfEndedProcessesCloseAtTheNextSurveyWhateverIsAsked) {
    const fs::path program = copyOf(directory_, SLEEP_BINARY, "short-lived");
    const fs::path other = copyOf(directory_, SLEEP_BINARY, "stays");
    const pid_t staying = spawn({other.string(), "60"});
    ASSERT_TRUE(runs(staying, "stays"));
    ProcessFacts facts;
    const std::size_t before = openDescriptors();
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> pids;
        for (int i = 0; i < 20; ++i) pids.push_back(spawn({program.string(), "60"}));
        for (const pid_t pid : pids) ASSERT_TRUE(runs(pid, "short-lived"));
        facts.surveyBegins();
        for (const pid_t pid : pids) {
            EXPECT_EQ(fs::path(facts.executablePath(pid)).filename(), "short-lived");
            EXPECT_EQ(facts.parentPid(pid), getpid());
        }
        for (const pid_t pid : pids) end(pid);
        // Only the one that stays is asked about from now on; it and the
        // parent of all, this process, are what lives.
        facts.surveyBegins();
        EXPECT_EQ(fs::path(facts.executablePath(staying)).filename(), "stays");
        EXPECT_EQ(facts.held(), 2u) << "round " << round;
        EXPECT_EQ(openDescriptors(), before + 2) << "round " << round;
    }
    end(staying);
}

TEST_F(ProcessFactsOverTime, HandlesStayWellBelowTheDescriptorLimitAndAnswersStayRight) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const fs::path program = copyOf(directory_, SLEEP_BINARY, "many");
    std::vector<pid_t> pids;
    for (int i = 0; i < 40; ++i) pids.push_back(spawn({program.string(), "60"}));
    for (const pid_t pid : pids) ASSERT_TRUE(runs(pid, "many"));
    struct Case {
        rlim_t softLimit;
        std::size_t mostHeld;
    };
    // A survey of 40 living processes and their parent under each limit:
    // the eighth of the limit at most.
    const Case cases[] = {{1024, 41}, {128, 16}, {64, 8}, {16, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("soft limit " + std::to_string(c.softLimit));
        ProcessFacts facts;
        const std::size_t before = openDescriptors();
        ASSERT_GT(c.softLimit, before);
        rlimit lowered = original;
        lowered.rlim_cur = c.softLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int survey = 0; survey < 2; ++survey) {
            facts.surveyBegins();
            for (const pid_t pid : pids) {
                EXPECT_EQ(fs::path(facts.executablePath(pid)).filename(), "many");
                EXPECT_EQ(facts.parentPid(pid), getpid());
                EXPECT_LE(facts.held(), c.mostHeld);
            }
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
        EXPECT_LE(openDescriptors(), before + c.mostHeld);
    }
    for (const pid_t pid : pids) end(pid);
}

TEST(ProcStat, ParsesAfterTheLastParenthesis) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"123 (rec) S 45 123 123 0 -1", 45},
        {"123 (a) b (c) R 7 1 1", 7},
        {"9 ((((() Z 0 0", 0},
        {"5 (x) S 4294967295 0", 4294967295u},
        {"5 (x) S 4294967296 0", std::nullopt},
        {"5 (x) S -1 0", std::nullopt},
        {"5 (x) S", std::nullopt},
        {"5 (x)", std::nullopt},
        {"no parenthesis S 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, ppid] : cases) {
        const auto parsed = parseProcStat(text);
        EXPECT_EQ(parsed ? std::optional<uint32_t>(parsed->ppid) : std::nullopt, ppid) << text;
    }
}

TEST(ExecutablePath, DropsOnlyTheKernelsDeletedMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/rec (deleted)", "/usr/bin/rec"},
        {"/usr/bin/rec", "/usr/bin/rec"},
        {"/usr/bin/rec (deleted) (deleted)", "/usr/bin/rec (deleted)"},
        {" (deleted)", " (deleted)"},
        {"/tmp/(deleted)", "/tmp/(deleted)"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(stripDeletedSuffix(in), want) << in;
}

}  // namespace
