// The layer's rules with made-up clients and processes: which pid a client
// gets, which streams count as microphone use, how processes become objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <libproc.h>

#include "proc_parsers.h"
#include "procfs.h"
#include "pulse_clients.h"
#include "server_processes.h"
#include "server_string.h"

using namespace pulse;  // the service's insides, which this file reaches

using namespace proc;  // the service's insides, which this file reaches

namespace {

// A process table written out by hand: pid -> executable name, and the
// innermost pid of the sandboxed ones.
class FakeProcesses : public ProcessTable {
public:
    // A pid left out of this map reads as a process that does not exist, since executableName
    // answers an empty string for it.
    std::map<int, std::string> names;
    // Keys may repeat because separate pid namespaces number their processes independently, so one
    // inner pid can stand for several host processes.
    std::multimap<int, int> sandboxed;  // innermost pid -> host pid

    std::string executableName(int pid) const override {
        const auto found = names.find(pid);
        return found == names.end() ? std::string() : found->second;
    }
    std::vector<int> sandboxedPids(int nsPid) const override {
        std::vector<int> pids;
        // An inner pid without entries gives an empty range and so an empty vector. With the
        // entries {3, 300} and {3, 301}, asking for 3 returns both host pids, which leaves the
        // choice between them to the caller.
        const auto [first, last] = sandboxed.equal_range(nsPid);
        for (auto it = first; it != last; ++it) pids.push_back(it->second);
        return pids;
    }
};

// Declares the two properties that verification needs together. Cases that lack one of them spell
// out their map by hand instead.
PulseProperties client(const std::string& pid, const std::string& binary) {
    return {{"application.process.id", pid}, {"application.process.binary", binary}};
}

TEST(DeclaredPid, OnlyPlainPositiveDecimalsThatFitAPid) {
    // The upper bound is the largest 32-bit int: 2147483647 passes and one more is refused. Text
    // is accepted whole or not at all, so "12abc" must not yield 12, nor "0x10" yield 0 or 16. A
    // refusal is nullopt, never a number.
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"1234", 1234},
        {"1", 1},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    // The quotes make a leading or trailing space, and the empty text, visible in a failure
    // message.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseDeclaredPid(text), expected) << '"' << text << '"';
}

TEST(VerifiedPid, ADeclaredPidIsTrustedOnlyWhenTheProcessRunsTheDeclaredProgram) {
    FakeProcesses processes;
    // Neither 2 nor 3 is a key here, so a client declaring one of them can only be resolved
    // through the sandboxed pids. All of 100, 300 and 301 run pacat, which lets the cases tell a
    // wrong pid from a wrong program.
    processes.names = {{100, "pacat"}, {200, "firefox"}, {300, "pacat"}, {301, "pacat"}, {400, "zoom"}};
    // Two Flatpak sandboxes see their apps as pid 2; one sandbox has two
    // pacat processes under pid 3 (impossible in one namespace, but two
    // sandboxes can each have one).
    processes.sandboxed = {{2, 400}, {3, 300}, {3, 301}};
    struct Case {
        const char* name;
        PulseProperties properties;
        int expected;
    };
    // An expected 0 means that no process could be verified. For ("2", "zoom") there is no host
    // process 2, the inner pid leads to 400 alone, and its name matches, so the result is 400. For
    // ("3", "pacat") both 300 and 301 match, so the name cannot decide between them. The huge pid
    // is 2^32 + 100: cut to 32 bits it would become 100, a real pacat, and wrongly pass.
    const Case cases[] = {
        {"pid and program match", client("100", "pacat"), 100},
        {"pid of another program", client("200", "pacat"), 0},
        {"no such process, no sandbox", client("555", "pacat"), 0},
        {"sandboxed: the one host process with that inner pid", client("2", "zoom"), 400},
        {"sandboxed, but the program differs", client("2", "pacat"), 0},
        {"two sandboxed candidates: left out", client("3", "pacat"), 0},
        {"no binary declared", {{"application.process.id", "100"}}, 0},
        {"empty binary", client("100", ""), 0},
        {"no pid declared", {{"application.process.binary", "pacat"}}, 0},
        {"pid not a number", client("abc", "pacat"), 0},
        {"pid zero", client("0", "pacat"), 0},
        {"huge pid", client("4294967396", "pacat"), 0},
        {"nothing at all", {}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(verifiedPid(c.properties, processes), c.expected) << c.name;
}

// The replacement is made per byte, not per broken sequence, so the filtered name keeps the length
// of the raw one: a three-byte surrogate becomes three underscores. The literals with ç are split
// because a hex escape takes in every hex digit that follows, and the "a" of "al" is one.
TEST(FilteredName, AsLibpulseDeclaresIt) {
    // pa_utf8_filter: each byte that starts no well-formed character is '_';
    // it also refuses what it counts as noncharacters.
    const std::pair<std::string, std::string> cases[] = {
        {"pacat", "pacat"},
        {"kay\xFFt", "kay_t"},
        {"\xC3\xA7"
         "al",
         "\xC3\xA7"
         "al"},                                          // ç stays
        {"\xC3", "_"},                                   // cut short
        {"\xE2\x82", "__"},                              // each byte of a broken sequence
        {"\xC0\xAF", "__"},                              // overlong
        {"\xED\xA0\x80", "___"},                         // a surrogate
        {"\xEF\xB7\x90", "___"},                         // U+FDD0
        {"\xEF\xBF\xBE", "___"},                         // U+FFFE
        {"\xF4\x90\x80\x80", "____"},                    // above U+10FFFF
        {"\xF0\x9F\x8E\xA4mic", "\xF0\x9F\x8E\xA4mic"},  // 🎤 stays
    };
    for (const auto& [raw, declared] : cases) EXPECT_EQ(pulseFilteredName(raw), declared) << raw;
}

TEST(MicrophoneUse, OnlyRunningRecordingsOfARealSourceCount) {
    struct Case {
        const char* name;
        RecordingStream stream;
        bool counts;
    };
    // The owner 7 and the flag after it are the same in every case, so a verdict can depend only
    // on the four arguments.
    const auto stream = [](bool corked, bool monitor, std::string method, PulseProperties properties) {
        return RecordingStream{7, true, corked, monitor, std::move(method), std::move(properties)};
    };
    // Each excluded case has a single reason to be excluded, so dropping one rule fails its own
    // cases. The two properties are read as booleans: "true" excludes, and for stream.capture.sink
    // so does "1", while "false", an empty value or unreadable bytes leave the recording counted.
    // The method "peaks" marks a meter by itself; under the method "PipeWire" the stream.monitor
    // property has to tell.
    const Case cases[] = {
        {"plain recording", stream(false, false, "copy", {}), true},
        {"PipeWire recording", stream(false, false, "PipeWire", {}), true},
        {"no resampler named", stream(false, false, "", {}), true},
        {"corked", stream(true, false, "copy", {}), false},
        {"from a monitor source", stream(false, true, "copy", {}), false},
        {"PipeWire capture of a sink", stream(false, false, "PipeWire", {{"stream.capture.sink", "true"}}), false},
        {"capture of a sink, as 1", stream(false, false, "PipeWire", {{"stream.capture.sink", "1"}}), false},
        {"capture.sink false", stream(false, false, "PipeWire", {{"stream.capture.sink", "false"}}), true},
        {"capture.sink garbage", stream(false, false, "PipeWire", {{"stream.capture.sink", "\xff"}}), true},
        {"PulseAudio peak meter", stream(false, false, "peaks", {}), false},
        {"PipeWire peak meter", stream(false, false, "PipeWire", {{"stream.monitor", "true"}}), false},
        {"stream.monitor empty", stream(false, false, "PipeWire", {{"stream.monitor", ""}}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(countsAsMicrophoneUse(c.stream), c.counts) << c.name;
}

TEST(ApplicationIdentifier, ApplicationIdThenPortalIdAsValidText) {
    struct Case {
        const char* name;
        PulseProperties properties;
        std::string expected;
    };
    // An empty application.id is treated like a missing one. A bad byte becomes U+FFFD (EF BF BD)
    // here, not the underscore of pulseFilteredName. Long ids are not shortened, and
    // application.name is no substitute for an id.
    const Case cases[] = {
        {"application.id", {{"application.id", "org.gnome.Recorder"}}, "org.gnome.Recorder"},
        {"portal id only", {{"pipewire.access.portal.app_id", "us.zoom.Zoom"}}, "us.zoom.Zoom"},
        {"both: the application's own first",
         {{"application.id", "org.a.A"}, {"pipewire.access.portal.app_id", "org.b.B"}},
         "org.a.A"},
        {"empty application.id falls back",
         {{"application.id", ""}, {"pipewire.access.portal.app_id", "org.b.B"}},
         "org.b.B"},
        {"invalid UTF-8 repaired", {{"application.id", "org.\xff.X"}}, "org.\xEF\xBF\xBD.X"},
        {"huge", {{"application.id", std::string(100000, 'a')}}, std::string(100000, 'a')},
        {"none", {{"application.name", "Recorder"}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(applicationIdentifier(c.properties), c.expected) << c.name;
}

TEST(AudioProcesses, OneEntryPerVerifiedProcessCapturingWhenAnyOfItsStreamsCounts) {
    FakeProcesses processes;
    // Pid 999 is absent, so client 40 fails verification and must produce no entry even though its
    // stream is running.
    processes.names = {{100, "pacat"}, {200, "obs"}, {300, "pavucontrol"}, {400, "pacat"}};
    // The leading number is the client index that a stream names as its owner. Clients 20 and 21
    // share pid 200 and only the second has an id, so their merged entry must take the id from
    // whichever connection declares it.
    const std::vector<PulseClient> clients{
        {10, client("100", "pacat")},
        {20, client("200", "obs")},
        {21,
         [] {  // a second connection of the same process, with the app id
             PulseProperties p = client("200", "obs");
             p["application.id"] = "com.obsproject.Studio";
             return p;
         }()},
        {30, client("300", "pavucontrol")},
        {40, client("999", "pacat")},  // declares a pid that does not check out
        {50, client("400", "pacat")},  // connected, records nothing
    };
    // Builds a stream that has an owning client and does not come from a monitor, so only corking
    // and the resample method decide whether it counts.
    const auto stream = [](std::uint32_t owner, bool corked, std::string method = "copy") {
        return RecordingStream{owner, true, corked, false, std::move(method), {}};
    };
    // For pid 200 the corked stream of client 20 must not cancel the running one of client 21.
    // Owners 0 and 77 match no client in the list, and their streams must neither add an entry nor
    // mark another process as capturing.
    const std::vector<RecordingStream> streams{
        stream(10, false),
        stream(10, false),  // two streams of one process
        stream(20, true),
        stream(21, false),                                    // one corked, one running, two clients
        stream(30, false, "peaks"),                           // a meter
        stream(40, false),                                    // not attributable
        RecordingStream{0, false, false, false, "copy", {}},  // owned by the server
        stream(77, false),                                    // a client that left meanwhile
    };
    const std::vector<AudioProcess> found = audioProcesses(clients, streams, processes);
    // Six clients become four entries: 20 and 21 merge, and 40 is dropped. The check is an ASSERT
    // because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(found.size(), 4u);
    // The expected order is ascending by pid, which in this data is also the order in which the
    // clients first appear.
    EXPECT_EQ(found[0].pid, 100);
    EXPECT_TRUE(found[0].capturing);
    EXPECT_EQ(found[0].applicationId, "");
    EXPECT_EQ(found[1].pid, 200);
    EXPECT_TRUE(found[1].capturing);
    EXPECT_EQ(found[1].applicationId, "com.obsproject.Studio");
    EXPECT_EQ(found[2].pid, 300);
    // A process whose only stream is a meter stays in the list, merely not capturing; so does pid
    // 400, which has no stream at all.
    EXPECT_FALSE(found[2].capturing);
    EXPECT_EQ(found[3].pid, 400);
    EXPECT_FALSE(found[3].capturing);
}

TEST(AudioProcesses, FromASandboxEachDeclaredProcessIsOneEntryUnderAStandInNoProcessCanHave) {
    // Pids that would check out here belong to another namespace: none is
    // looked up, whatever the table holds.
    FakeProcesses processes;
    processes.names = {{100, "pacat"}, {1, "bwrap"}};
    PulseProperties withId = client("100", "pacat");
    withId["application.id"] = "org.example.Recorder";
    PulseProperties noPid;
    noPid["application.process.binary"] = "arecord";
    const std::vector<PulseClient> clients{
        {10, client("100", "pacat")},
        {11, withId},                                // the same process again, with its app id
        {20, client("1", "/usr/bin/evil\xFFname")},  // a path, not UTF-8
        {30, noPid},                                 // declares no pid: still a recorder
        {40, client("100", "obs")},                  // same pid, another program: another process
        {50, {}},                                    // declares nothing
    };
    const auto stream = [](std::uint32_t owner) { return RecordingStream{owner, true, false, false, "copy", {}}; };
    StandInPids standIns;
    const std::vector<AudioProcess> found =
        audioProcesses(clients, {stream(11), stream(20), stream(30), stream(50)}, processes, &standIns);
    struct Expected {
        bool capturing;
        const char* applicationId;
        const char* name;
    };
    const Expected expected[] = {
        {true, "org.example.Recorder", "pacat"},
        {true, "", "evil\uFFFDname"},
        {true, "", "arecord"},
        {false, "", "obs"},
        {true, "", ""},
    };
    ASSERT_EQ(found.size(), std::size(expected));
    std::set<int> pids;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_GE(found[i].pid, kFirstStandInPid) << i;
        EXPECT_EQ(found[i].capturing, expected[i].capturing) << i;
        EXPECT_EQ(found[i].applicationId, expected[i].applicationId) << i;
        EXPECT_EQ(found[i].declaredName, expected[i].name) << i;
        pids.insert(found[i].pid);
    }
    EXPECT_EQ(pids.size(), found.size());
    // PID_MAX_LIMIT: no namespace gives out a pid this high.
    EXPECT_GT(kFirstStandInPid, 1 << 22);
}

TEST(StandInPids, KeptWhileListedNeverReusedForAnotherDeclaration) {
    StandInPids standIns;
    const auto first = standIns.assign({"1 pacat", "2 obs"});
    EXPECT_NE(first[0], first[1]);
    const auto second = standIns.assign({"2 obs", "3 arecord"});
    EXPECT_EQ(second[0], first[1]);
    EXPECT_NE(second[1], first[0]);  // a stale stand-in names nobody new
    const auto third = standIns.assign({"1 pacat"});
    EXPECT_NE(third[0], first[0]);  // back after a list without it: new
    for (const auto& list : {first, second, third})
        for (int pid : list) EXPECT_TRUE(isStandInPid(pid));
}

TEST(StandIns, TheProcessCallsAnswerThemFromTheLatestDeclarationsOnly) {
    const int standIn = kFirstStandInPid + 5;
    declareStandIns({{standIn, true, "", "pacat"}, {getpid(), true, "", "not-a-stand-in"}});
    char path[PROC_PIDPATHINFO_MAXSIZE] = {};
    ASSERT_EQ(proc_pidpath(standIn, path, sizeof path), 5);
    EXPECT_STREQ(path, "pacat");
    // No parent is declared.
    proc_bsdinfo info{};
    EXPECT_EQ(proc_pidinfo(standIn, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
    // A real pid is never answered from a declaration.
    ASSERT_GT(proc_pidpath(getpid(), path, sizeof path), 0);
    EXPECT_STRNE(path, "not-a-stand-in");
    // The next list does not have it: it names nothing.
    declareStandIns({});
    EXPECT_EQ(proc_pidpath(standIn, path, sizeof path), 0);
    EXPECT_EQ(proc_pidpath(kFirstStandInPid + 6, path, sizeof path), 0);
}

TEST(ServerSocketPath, OnlyLocalSocketsAsLibpulseNamesThem) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"unix:/run/flatpak/pulse/native", "/run/flatpak/pulse/native"},
        {"{0123abcd}unix:/tmp/s", "/tmp/s"},
        {"tcp:127.0.0.1:4713", std::nullopt},
        {"tcp6:[::1]", std::nullopt},
        {"{unclosed/tmp/s", std::nullopt},
        {"unix:relative", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [server, expected] : cases) EXPECT_EQ(serverSocketPath(server), expected) << server;
}

TEST(AudioObjectIds, NeverZeroOrOneUniqueAndKeptPerProcess) {
    AudioObjectIds ids;
    // The ids come back in the order of the pids passed in, which the index comparisons below rely
    // on.
    const auto first = ids.assign({10, 20, 30});
    // Three distinct values in the set prove the ids unique. 0 and 1 are excluded because
    // CoreAudio uses them for the unknown object and the system object.
    std::set<std::uint32_t> seen(first.begin(), first.end());
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(1), 0u);
    // 20 leaves, 40 comes: the others keep their ids, and 40 gets an id
    // that no earlier process had, so a stale id names nothing.
    const auto second = ids.assign({30, 10, 40});
    // Pid 30 moved from the third place to the first, so its id must follow the pid and not the
    // position.
    EXPECT_EQ(second[0], first[2]);
    EXPECT_EQ(second[1], first[0]);
    // The set still holds the id that pid 20 had, so this also catches a freed id being handed out
    // again.
    EXPECT_EQ(seen.count(second[2]), 0u);
    EXPECT_NE(second[2], 0u);
    EXPECT_NE(second[2], 1u);
    // Besides checking the empty result, this call makes the object forget pid 10, which the next
    // check depends on.
    EXPECT_TRUE(ids.assign({}).empty());
    // A process that comes back after a list without it is a new object.
    const auto third = ids.assign({10});
    EXPECT_NE(third[0], first[0]);
}

TEST(NamespacePids, ReadFromTheStatusText) {
    // The pids run from the outermost namespace to the innermost, so "81234 2" is host pid 81234,
    // seen as 2 inside. Tabs and spaces both separate, and the last line may lack its newline. The
    // key must start its line, and a bad or too large number gives an empty list.
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"Name:\tbash\nNSpid:\t4242\n", {4242}},
        {"Name:\tzoom\nTgid:\t9\nNSpid:\t81234\t2\nNSpgid:\t1\n", {81234, 2}},
        {"NSpid:\t1 2 3", {1, 2, 3}},
        {"Name:\tx\n", {}},
        {"NSpid:\t12x\n", {}},
        {"NSpid:\t-1\n", {}},
        {"NSpid:\t99999999999\n", {}},
        {"XNSpid:\t5\n", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseNamespacePids(text), expected) << text;
}

TEST(NamespacePids, OurOwnProcessIsListedAndReadable) {
    // This test reads the real /proc, where the test's own pid is the one entry sure to exist
    // while it runs.
    const std::vector<int> all = procAllPids();
    EXPECT_NE(std::find(all.begin(), all.end(), static_cast<int>(getpid())), all.end());
    const std::vector<int> chain = procNamespacePids(getpid());
    // Stops the test here if the list is empty, because front() on an empty vector is undefined.
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), static_cast<int>(getpid()));
    // Linux has no /proc/0, so this shows that an unreadable process gives an empty list and not
    // an error.
    EXPECT_TRUE(procNamespacePids(0).empty());
}

}  // namespace
