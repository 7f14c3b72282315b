/*
 * Checks the stored Stop generation, a number that tells a Start whether a Stop has come since.
 * The number lives in a real file in a temporary folder, while the resume files next to it are
 * played by a FakeDisk, and the clock and the writer can be replaced to force chosen numbers and
 * failures. A StopGen also remembers the highest number it has seen, and most cases depend on that
 * memory: a file that vanishes or falls below it counts as unreadable. Reading, advancing,
 * repairing for a Start and setting a stuck file aside are tested in turn.
 */
#include "tray/resume/stop_gen.h"

#include <gtest/gtest.h>

#include "fake_disk.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"
#include "tray/resume/durable_stop.h"

namespace {

using qv::StopGen;
using qvtest::put;

constexpr std::int64_t T = 13'412'345'678'901;  // a present-day clock in ms since 1601

struct StopGenTest : ::testing::Test {
    qvtest::TempDir dir;
    std::int64_t clock = T;
    // Members are initialised in the order they are declared, so dir must stay above gen, which
    // takes its path. The clock is read through this at the time of the call, so a test can change
    // it later.
    StopGen gen{dir.path, {}, [this] { return clock; }};
    std::filesystem::path file() { return dir.path / "sender-stop-gen.txt"; }
};

// Digits must start at the first byte, and only white space may follow them. The number may have
// at most 15 digits and the file at most 40 bytes: 4 digits and 36 spaces pass, one more space
// does not.
TEST_F(StopGenTest, ReadsTheTextRule) {
    struct Case {
        std::string text;
        std::int64_t want;
    } cases[] = {
        {"1234\r\n", 1234},
        {"1234\n\n", 1234},
        {"1234 ", 1234},
        {" 1234", -1},
        {"+1234", -1},
        {"12a4", -1},
        {"", -1},
        {"1234" + std::string(37, ' '), -1},  // 41 bytes: overlong
        {"1234" + std::string(36, ' '), 1234},
        {"999999999999999\n", 999'999'999'999'999},
        {"1000000000000000\n", -1},
    };
    for (const auto& c : cases) {
        // A new store for each row, since a remembered highest number could turn a later, smaller
        // one into -1.
        StopGen fresh(dir.path);
        put(file(), c.text);
        EXPECT_EQ(fresh.read(), c.want) << '"' << c.text << '"';
    }
}

TEST_F(StopGenTest, AbsentIsZeroOnlyUntilAGenerationWasSeen) {
    EXPECT_EQ(gen.read(), 0);
    put(file(), "0");
    EXPECT_EQ(gen.read(), 0);
    put(file(), "500\n");
    EXPECT_EQ(gen.read(), 500);
    std::filesystem::remove(file());
    // Before any generation was seen, an absent file means no Stop yet. After 500 was seen it
    // means the file was lost, and 0 would hide that.
    EXPECT_EQ(gen.read(), -1);
}

TEST_F(StopGenTest, RolledBackValueIsUnreadableAndKeepsHighest) {
    put(file(), "500\n");
    EXPECT_EQ(gen.read(), 500);
    put(file(), "499\n");
    EXPECT_EQ(gen.read(), -1);
    // The rejected 499 does not lower the memory, so the next number can still be placed above
    // 500.
    EXPECT_EQ(gen.last(), 500);
}

TEST_F(StopGenTest, WriteSetsHighestEvenWhenSmallerAndLeavesItOnFailure) {
    EXPECT_EQ(gen.write(700), 700);
    EXPECT_EQ(qvtest::get(file()), "700\n");
    // Unlike a read, a write takes a smaller number and lowers the highest with it. Without that,
    // the next read would reject the store's own number as rolled back.
    EXPECT_EQ(gen.write(600), 600);
    EXPECT_EQ(gen.last(), 600);
    StopGen failing(dir.path, [](auto&&, auto&&) { return false; });
    EXPECT_EQ(failing.write(800), -1);
    EXPECT_EQ(failing.last(), 0);
}

// The next number is the larger of the clock and one more than the base. The base is the number in
// the file, or the highest seen when the file is unreadable. In the second row the file's
// 13412345678999 is ahead of T, so one more is used; at the top of 15 digits there is no next
// number, and counting starts again from the clock, or from 1.
TEST_F(StopGenTest, AdvanceChoosesTheNextGeneration) {
    struct Case {
        const char* file;       // nullptr: no file
        std::int64_t seen;      // written first (sets highest), 0: nothing
        std::int64_t clock;
        std::int64_t want;
    } cases[] = {
        {"100\n", 0, T, T},                          // the clock is ahead
        {"13412345678999\n", 0, T, 13'412'345'679'000},  // the file is ahead
        {"junk", 50, 10, 51},                        // unreadable: after highest
        {"junk", 50, T, T},
        {"999999999999999\n", 0, T, T},              // top reached: the clock
        {"999999999999999\n", 0, 0, 1},
        {nullptr, 0, T, T},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        std::int64_t now = c.clock;
        StopGen store(dir.path, {}, [&now] { return now; });
        // Writing first sets the highest number; the row's text then replaces the file, so "junk"
        // leaves 50 in memory only.
        if (c.seen) store.write(c.seen);
        if (c.file) put(file(), c.file);
        qvtest::FakeDisk disk;
        const qv::StopStep step = qv::advance_stop_gen(store, true, disk);
        EXPECT_TRUE(step.gen_saved);
        EXPECT_FALSE(step.stop_pending);
        EXPECT_EQ(store.read(), c.want) << (c.file ? c.file : "(none)") << " clock " << c.clock;
        EXPECT_EQ(disk.files[qvresume::stop_file], "stopped\n");
    }
}

TEST_F(StopGenTest, AdvanceWithoutTheLockOnlyMarksTheStop) {
    put(file(), "100\n");
    qvtest::FakeDisk disk;
    disk.files[qvresume::display_file] = "card\ngen=100\n";
    qv::StopStep step = qv::advance_stop_gen(gen, false, disk);
    EXPECT_TRUE(step.stop_marked);
    EXPECT_TRUE(step.stop_pending);
    EXPECT_FALSE(step.gen_saved || step.gen_failed || step.display_disarmed);
    // The number and the display marker change only under the lock, so both must be untouched
    // here.
    EXPECT_EQ(qvtest::get(file()), "100\n");
    EXPECT_TRUE(disk.files[qvresume::display_file].has_value());

    // Cannot write the stop file, but one is there already: still marked.
    disk.no_replace[qvresume::stop_file] = true;
    EXPECT_TRUE(qv::advance_stop_gen(gen, false, disk).stop_marked);
    // With the old file gone and writing still denied, no Stop record exists, so the Stop cannot
    // count as marked.
    disk.files[qvresume::stop_file].reset();
    EXPECT_FALSE(qv::advance_stop_gen(gen, false, disk).stop_marked);
}

TEST_F(StopGenTest, AdvanceWhoseWriteFailsStaysPending) {
    StopGen failing(dir.path, [](auto&&, auto&&) { return false; });
    qvtest::FakeDisk disk;
    ::testing::internal::CaptureStdout();
    const qv::StopStep step = qv::advance_stop_gen(failing, true, disk);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Stop: could not save sender-stop-gen.txt (a Sender of another session may not see this Stop)\n");
    // The failed save does not end the step: the stop file is still written and the display still
    // disarmed, so only the generation is left pending.
    EXPECT_TRUE(step.gen_failed && step.stop_pending && step.stop_marked && step.display_disarmed);
}

// The first argument is the generation the Start saw, with -1 for unreadable; the second allows a
// repair. The result is the usable generation, -1 for a refusal, or -2 when a repair was tried and
// failed.
TEST_F(StopGenTest, ForStart) {
    put(file(), "500\n");
    EXPECT_EQ(gen.for_start(500, false, T), 500);
    EXPECT_EQ(gen.for_start(499, true, T), -1);              // a Stop came in between
    EXPECT_EQ(gen.for_start(-1, true, T), -1);               // readable: no repair
    EXPECT_EQ(qvtest::get(file()), "500\n");

    put(file(), "garbage");
    EXPECT_EQ(gen.for_start(-1, false, T), -1);              // repair not allowed
    // The clock, 10, is behind the highest number seen, 500, so the repair writes 501.
    EXPECT_EQ(gen.for_start(-1, true, 10), 501);             // after highest
    EXPECT_EQ(qvtest::get(file()), "501\n");
    put(file(), "garbage");
    EXPECT_EQ(gen.for_start(-1, true, T), T);

    put(file(), "garbage");
    StopGen no_write(dir.path, [](auto&&, auto&&) { return false; });
    EXPECT_EQ(no_write.for_start(-1, true, T), -2);
    // This writer reports success but stores something else, so only reading the file back can
    // reveal the failure.
    StopGen wrong_write(dir.path, [](const std::filesystem::path& p, std::string_view) {
        put(p, "x");
        return true;
    });
    EXPECT_EQ(wrong_write.for_start(-1, true, T), -2);       // read-back mismatch
}

TEST_F(StopGenTest, SetAsideStuck) {
    ::testing::internal::CaptureStdout();
    // There is no file to move, so this is false without any message.
    EXPECT_FALSE(gen.set_aside_stuck());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    put(file(), "500\n");
    ASSERT_EQ(qvplat::set_read_only(file(), true), qvplat::Err::ok);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(gen.set_aside_stuck());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Start: sender-stop-gen.txt could not be written: renamed aside, writing a fresh number\n");
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The suffix is the injected clock, which makes the name predictable; the old content is kept
    // under it.
    EXPECT_EQ(qvtest::get(dir.path / ("sender-stop-gen.txt.stuck-" + std::to_string(T))), "500\n");

    // A second file cannot go onto the same name.
    put(file(), "600\n");
    ::testing::internal::CaptureStdout();
    // The clock has not moved, so the target name is the one already taken. The rename fails and
    // does not replace the first file.
    EXPECT_FALSE(gen.set_aside_stuck());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Start: sender-stop-gen.txt could not be written: it could not be renamed aside either\n");
}

TEST(StopGenUnusable, OnlyAllGoodIsUsable) {
    // Generation 0 is valid, as before the first Stop. The lines below break one condition each:
    // no lock, not saved, and a negative number.
    EXPECT_FALSE(qv::stop_gen_unusable(true, true, 0));
    EXPECT_TRUE(qv::stop_gen_unusable(false, true, 5));
    EXPECT_TRUE(qv::stop_gen_unusable(true, false, 5));
    EXPECT_TRUE(qv::stop_gen_unusable(true, true, -1));
}

}  // namespace
