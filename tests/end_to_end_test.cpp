// The built probe driven through pipes, as a host drives it.
#include <gtest/gtest.h>

#include "support/end_to_end.h"

#include <string>

namespace {

TEST_F(EndToEnd, EmptyInputWritesNothingAndExitsZero) {
    ProbeProcess probe(environment());
    probe.closeInput();
    EXPECT_EQ(probe.readRest(), "");
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
}

TEST_F(EndToEnd, EveryLineGetsOneReportInOrder) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t reports;
    };
    const Case cases[] = {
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
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n');
        std::size_t lines = 0, start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
            parseReport(output.substr(start, end - start));
        }
        EXPECT_EQ(lines, c.reports);
    }
}

TEST_F(EndToEnd, EachAnswerArrivesBeforeTheNextRequest) {
    // A host that waits for every answer before asking again must never
    // wait on a buffer.
    ProbeProcess probe(environment());
    for (int i = 0; i < 5; ++i) {
        const auto line = probe.ask(std::chrono::seconds(5));
        ASSERT_TRUE(line) << "no answer to request " << i;
        parseReport(*line);
    }
    probe.closeInput();
    EXPECT_EQ(probe.readRest(), "");
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(EndToEnd, ArgumentsAreIgnored) {
    ProbeProcess probe(environment(), {"--help", "-v", "extra"});
    const auto line = probe.ask();
    ASSERT_TRUE(line);
    parseReport(*line);
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.errorOutput(), "");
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

}  // namespace
