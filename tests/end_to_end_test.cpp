// The built probe driven through pipes, as a host drives it.
#include <gtest/gtest.h>

#include "support/end_to_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The probe started with its standard input and output pipes made
// non-blocking first, as some hosts hand them over (a terminal left so, an
// event-loop library); perl is there on every Debian system.
ProbeProcess::Launch nonBlockingPipes() {
    return {{"/usr/bin/perl", "-MFcntl", "-e",
             "for my $h (*STDIN, *STDOUT) { fcntl($h, F_SETFL, fcntl($h, F_GETFL, 0) | O_NONBLOCK) or exit 126 }"
             " exec {$ARGV[0]} @ARGV; exit 127"},
            {}};
}

// With no service to reach, a request costs the window and audio layers'
// budgets at most (500 ms and 400 ms).
constexpr auto kRequestBudget = 900ms;

TEST_F(EndToEnd, EveryLineGetsOneReportInOrder) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t reports;
    };
    const Case cases[] = {
        {"no input at all", "", 0},
        {"one empty line", "\n", 1},
        {"two empty lines", "\n\n", 2},
        {"last line without a line feed", "first\nlast", 2},
        {"only an unterminated line", "x", 1},
        {"three lines written at once", "a\nb\r\nc\n", 3},
        {"any bytes", std::string("\0\xff\x01\"{}\\\n", 8), 1},
        {"a 500 KB line", std::string(500 * 1024, 'q') + "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeProcess probe(environment());
        ASSERT_TRUE(probe.write(c.input));
        probe.closeInput();
        const std::string output = probe.readRest();
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_EQ(probe.errorOutput(), "");
        if (c.reports == 0) {
            EXPECT_EQ(output, "");
            continue;
        }
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n');
        std::size_t lines = 0, start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
            parseReport(output.substr(start, end - start));
        }
        EXPECT_EQ(lines, c.reports);
    }
}

TEST_F(EndToEnd, EachAnswerArrivesBeforeTheNextRequestWhateverTheArguments) {
    // A host that waits for every answer before asking again must never
    // wait on a buffer; arguments are ignored.
    const std::vector<std::string> argumentLists[] = {{}, {"--help", "-v", "extra"}};
    for (const std::vector<std::string>& arguments : argumentLists) {
        SCOPED_TRACE(arguments.size());
        ProbeProcess probe(environment(), arguments);
        for (int i = 0; i < 5; ++i) {
            const auto line = probe.ask(std::chrono::seconds(5));
            ASSERT_TRUE(line) << "no answer to request " << i;
            parseReport(*line);
        }
        probe.closeInput();
        EXPECT_EQ(probe.readRest(), "");
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_EQ(probe.errorOutput(), "");
    }
}

TEST_F(EndToEnd, EndsWhenTheHostStopsReading) {
    // The platform's default for a write to a closed pipe ends the probe: it
    // neither spins nor hangs.
    ProbeProcess probe(environment());
    ASSERT_TRUE(probe.ask());
    probe.closeOutput();
    probe.write("\n\n");
    EXPECT_EQ(probe.wait(std::chrono::seconds(10)), 128 + SIGPIPE);
}

TEST_F(EndToEnd, ANonBlockingInputIsWaitedOnNotTakenForItsEnd) {
    // "Nothing yet" on such a pipe is no end of input: a request written
    // late is still answered, and only the real end ends the probe.
    // A probe that ended must fail this test, not kill it with SIGPIPE;
    // children get the default back (ChildProcess resets every signal).
    std::signal(SIGPIPE, SIG_IGN);
    ProbeProcess probe(environment(), {}, nonBlockingPipes());
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) {
        const auto line = probe.ask(kRequestBudget);
        ASSERT_TRUE(line) << "no answer to request " << i;
        parseReport(*line);
        std::this_thread::sleep_for(100ms);
    }
    probe.closeInput();
    EXPECT_EQ(probe.readRest(), "");
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_F(EndToEnd, ANonBlockingOutputReadLateGetsEveryAnswerWhole) {
    // 3000 answers are more than a pipe holds: the probe must wait while it
    // is full, and never drop or tear a line.
    constexpr std::size_t kRequests = 3000;
    ProbeProcess probe(environment(), {}, nonBlockingPipes());
    ASSERT_TRUE(probe.write(std::string(kRequests, '\n')));
    probe.closeInput();
    std::this_thread::sleep_for(1s);  // the host reads late
    const std::string output = probe.readRest();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
    std::size_t lines = 0, start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        if (!wellFormedReport(nlohmann::json::parse(output.substr(start, end - start), nullptr, false)))
            ADD_FAILURE() << "answer " << lines << " is not a whole report: " << output.substr(start, end - start);
    }
    EXPECT_EQ(start, output.size()) << "a torn last line";
    EXPECT_EQ(lines, kRequests);
}

}  // namespace
