/*
 * Follows a finished result into the short history: it is reduced to a time, a verdict and a
 * problem count, written as one text line, stored in a file and parsed back. Entries run from
 * newest to oldest, and the list stops at five. The file tests use a temporary folder, and one
 * makes a write fail to check that the earlier text survives.
 */
#include "checks/stream_history.h"

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvchecks;

// Only the tones and the flag matter to the history, so head and fix are filler.
StreamTestResult with_tones(std::vector<std::string> tones, bool complete) {
    StreamTestResult r;
    for (std::string& t : tones) r.lines.push_back({t, "x", ""});
    r.complete = complete;
    return r;
}

TEST(StreamHistory, EntryOfResult) {
    struct Case {
        std::vector<std::string> tones;
        bool complete;
        const char* verdict;
        std::uint32_t problems;
    } cases[] = {
        {{"warn", "ok", "warn", "bad"}, true, "bad", 3},
        {{"ok", "info"}, true, "ok", 0},
        {{"ok", "info"}, false, "partial", 0},
        {{"info", "warn"}, true, "warn", 1},
        {std::vector<std::string>(120, "warn"), true, "warn", 99},
    };
    // Warn and bad lines count as problems, so warn, ok, warn, bad gives 3, and bad outranks warn.
    // Partial appears only when there is no problem. 120 warnings are stored as 99, the highest
    // count that the parser accepts.
    for (const Case& c : cases) {
        HistoryEntry e = history_entry_of(with_tones(c.tones, c.complete), 1765900000);
        EXPECT_EQ(e, (HistoryEntry{1765900000, c.verdict, c.problems})) << c.verdict;
    }
}

TEST(StreamHistory, TextAndParse) {
    std::vector<HistoryEntry> h = {{1765900000, "warn", 2}, {1765800000, "ok", 0}};
    EXPECT_EQ(history_text(h), "1765900000 warn 2\n1765800000 ok 0\n");
    EXPECT_EQ(history_text({}), "");
    EXPECT_EQ(parse_history(history_text(h)), h);

    // Bad lines are dropped one by one: time 0, an unknown verdict, a count of 100, a missing
    // field. Of seven good lines the first five stay. A last line without a newline is ignored,
    // even if it looks whole. Repeated spaces and tabs are accepted between fields.
    struct Case {
        const char* text;
        std::vector<HistoryEntry> want;
    } cases[] = {
        {"5 ok 0\n0 ok 0\n17 great 1\n4 bad 100\n3 partial 99\n", {{5, "ok", 0}, {3, "partial", 99}}},
        {"7 ok 0\n6 warn 1\n5 bad 2\n4 ok 0\n3 ok 0\n2 ok 0\n1 ok 0\n",
         {{7, "ok", 0}, {6, "warn", 1}, {5, "bad", 2}, {4, "ok", 0}, {3, "ok", 0}}},
        {"9 ok 0\n8 warn 1", {{9, "ok", 0}}},
        {"9 ok\n8  warn\t1\n\n7 partials 1\n", {{8, "warn", 1}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_history(c.text), c.want) << c.text;
}

TEST(StreamHistory, FileRoundTripKeepsFive) {
    qvtest::TempDir dir;
    qvtest::EnvGuard env;
    // Must come before the first read, so that the history file is looked up in the temporary
    // folder.
    env.set("LOCALAPPDATA", dir.path.string());
    EXPECT_EQ(read_streamtest_history(), "");
    std::vector<HistoryEntry> h;
    // Each push puts its entry in front, so the sixth drops time 1 and leaves 6 down to 2.
    for (std::uint64_t at = 1; at <= 6; ++at) {
        history_push(h, {at, "ok", 0});
        write_streamtest_history(history_text(h));
    }
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h.front().at, 6u);
    EXPECT_EQ(h.back().at, 2u);
    EXPECT_EQ(read_streamtest_history(), "6 ok 0\n5 ok 0\n4 ok 0\n3 ok 0\n2 ok 0\n");
    EXPECT_EQ(parse_history(read_streamtest_history()), h);
}

// A write that fails keeps the previous file and says so in the log.
TEST(StreamHistory, AFailedWriteKeepsThePreviousFileAndIsLogged) {
    qvtest::TempDir dir;
    qvtest::EnvGuard env;
    env.set("LOCALAPPDATA", dir.path.string());
    write_streamtest_history("1 ok 0\n");
    qvplat::fault::set("files.write.fail:*");
    testing::internal::CaptureStderr();
    write_streamtest_history("2 warn 1\n1 ok 0\n");
    const std::string log = testing::internal::GetCapturedStderr();
    // Cleared before the checks, so the fault can't reach later code.
    qvplat::fault::clear_all();
    EXPECT_EQ(read_streamtest_history(), "1 ok 0\n");
    EXPECT_EQ(log, "streamtest: could not write streamtest-history.txt; the results are kept until the tray ends and "
                   "written again after the next run\n");
}

}  // namespace
