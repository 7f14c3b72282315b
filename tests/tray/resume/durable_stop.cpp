/*
 * Runs the durable Stop and the preparation of a Start against real files in a test folder. Most
 * tests plant a generation or marker file, make a lock or file unusable, and then compare four
 * results: the printed text, the StopOutcome, the tray flags and the files left behind. The order
 * inside a Stop matters here: the generation may change only under the transition lock, while
 * resume-stop.txt is written even without it. The last two tests belong together: one starts two
 * child processes that run the other over the same folder, and then checks the order of the
 * generations they logged.
 */
#include "tray/resume/durable_stop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "data_folder_fixture.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "tests/support/lock_holder.h"
#include "tests/support/self.h"
#include "tray/resume/transition_lock.h"

namespace {

using qvtest::get;
using qvtest::put;

struct DurableStopTest : qvtest::DataFolderTest {
    // Returns the printed text and hands the outcome back through out, so one call can be checked
    // for both.
    std::string stop(std::uint32_t timeout_ms, qv::StopOutcome& out) {
        ::testing::internal::CaptureStdout();
        out = qv::durable_stop(timeout_ms);
        return ::testing::internal::GetCapturedStdout();
    }
    // Checks the lock from both sides: this process counts no hold any more, and a separate holder
    // can take sender-transition.lock. A Stop that returned with the lock still held would fail
    // here.
    void expect_lock_free() {
        EXPECT_EQ(qv::transition_lock_depth(), 0);
        qvtest::LockHolder other(folder, "sender-transition.lock");
        EXPECT_TRUE(other.held());
    }
};

TEST_F(DurableStopTest, WritesTheGenerationAndStopsTheResumeFiles) {
    put(at("sender-stop-gen.txt"), "100\n");
    put(at("resume-display.txt"), "card\ngen=100\n");
    // A nonzero value, so that the zero checked below proves the Stop dropped the waiting rearm.
    qv::tray_flags().resume_rearm_spawn = 7;
    qv::StopOutcome out;
    EXPECT_EQ(stop(0, out), "");
    EXPECT_TRUE(out.locked && out.gen_saved && out.display_disarmed);
    EXPECT_EQ(out.json, "");
    // Only "greater than" is checked, because the next number comes from the clock whenever the
    // clock is ahead of the file.
    EXPECT_GT(qv::stop_gen_store().read(), 100);
    EXPECT_EQ(get(at("resume-stop.txt")), "stopped\n");
    EXPECT_FALSE(std::filesystem::exists(at("resume-display.txt")));
    EXPECT_EQ(qv::tray_flags().resume_rearm_spawn, 0u);
    EXPECT_FALSE(qv::tray_flags().stop_pending || qv::tray_flags().gen_failed);
    expect_lock_free();
}

TEST_F(DurableStopTest, GenerationNotSavedStaysPending) {
    put(at("sender-stop-gen.txt"), "100\n");
    // Read-only lets the old number be read but not replaced, so the lock is taken and only the
    // save fails.
    ASSERT_EQ(qvplat::set_read_only(at("sender-stop-gen.txt"), true), qvplat::Err::ok);
    qv::StopOutcome out;
    // The first line comes from the step that advances the generation, the second from the Stop
    // around it, which keeps the request pending.
    EXPECT_EQ(stop(0, out),
              "Stop: could not save sender-stop-gen.txt (a Sender of another session may not see this Stop)\n"
              "Stop: the generation was not saved: the cross-session Stop stays pending (press Stop feed again)\n");
    EXPECT_TRUE(out.locked);
    EXPECT_FALSE(out.gen_saved);
    // The text starts with a comma because it is a fragment to be placed after other JSON fields.
    EXPECT_EQ(out.json, R"(,"stop_durable":"pending","stop_gen_saved":0)");
    EXPECT_TRUE(qv::tray_flags().stop_pending && qv::tray_flags().gen_failed);
    // A failed save must leave the old number whole; a damaged file would read as -1.
    EXPECT_EQ(get(at("sender-stop-gen.txt")), "100\n");
    expect_lock_free();
}

TEST_F(DurableStopTest, ReadOnlyDisplayFileIsReportedNotDisarmed) {
    put(at("resume-display.txt"), "display-v2\ngen=5\n");
    // Read-only blocks both ways of disarming, the removal and the rewrite as a tombstone, so the
    // marker stays armed on disk and only the flag records that.
    ASSERT_EQ(qvplat::set_read_only(at("resume-display.txt"), true), qvplat::Err::ok);
    qv::StopOutcome out;
    EXPECT_EQ(stop(0, out), "Stop: could not remove or rewrite resume-display.txt (tombstone kept: this build will "
                            "not resume it)\n");
    EXPECT_TRUE(out.gen_saved);
    EXPECT_FALSE(out.display_disarmed);
    EXPECT_EQ(out.json, R"(,"resume_disarm":"failed")");
    EXPECT_TRUE(qv::tray_flags().resume_disarm_failed);
    // The generation was saved, so the Stop itself is complete. The failed disarm is tracked by
    // its own flag and must not make the Stop look pending.
    EXPECT_FALSE(qv::tray_flags().stop_pending);
    EXPECT_EQ(get(at("resume-display.txt")), "display-v2\ngen=5\n");
}

TEST_F(DurableStopTest, LockHeldElsewhereMarksTheStopOnly) {
    put(at("sender-stop-gen.txt"), "100\n");
    qvtest::LockHolder holder(folder, "sender-transition.lock");
    ASSERT_TRUE(holder.held());
    qv::StopOutcome out;
    EXPECT_EQ(stop(0, out), "Stop: the transition lock is not free (busy, error 32): the cross-session Stop is "
                            "pending; resume-stop.txt written (nothing resumes at login)\n");
    EXPECT_FALSE(out.locked);
    EXPECT_EQ(out.lock_error, "busy");
    EXPECT_EQ(out.json, R"(,"stop_durable":"pending")");
    // Without the lock the number must stay at 100: another holder may be in the middle of its own
    // change.
    EXPECT_EQ(get(at("sender-stop-gen.txt")), "100\n");
    EXPECT_EQ(get(at("resume-stop.txt")), "stopped\n");
    EXPECT_TRUE(qv::tray_flags().stop_pending);
    // No save was tried, so this is a pending Stop but not a failed generation.
    EXPECT_FALSE(qv::tray_flags().gen_failed);

    qvplat::fault::set("files.move.denied:" + at("resume-stop.txt").string());
    // A stop file left from the first call would still count as a mark when the new write is
    // denied. Removing it leaves no record at all, which is the case the message reports.
    std::filesystem::remove(at("resume-stop.txt"));
    const std::string printed = stop(0, out);
    EXPECT_NE(printed.find("resume-stop.txt could NOT be written either\n"), std::string::npos) << printed;
}

TEST_F(DurableStopTest, PrepareStartMovesAStuckFileAsideAndRetries) {
    put(at("sender-stop-gen.txt"), "100\n");
    // The number stays readable but cannot be replaced. The first save therefore fails, the file
    // is renamed aside, and a second save creates a new file.
    ASSERT_EQ(qvplat::set_read_only(at("sender-stop-gen.txt"), true), qvplat::Err::ok);
    std::int64_t gen = 0;
    ::testing::internal::CaptureStdout();
    const qv::StopOutcome out = qv::prepare_start_stop_gen(5000, gen);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("renamed aside, writing a fresh number"), std::string::npos) << printed;
    EXPECT_TRUE(out.locked && out.gen_saved && out.repaired);
    // The fresh number must still be above the 100 in the file set aside, or the generation would
    // run backwards.
    EXPECT_GT(gen, 100);
    EXPECT_FALSE(qv::stop_gen_unusable(out.locked, out.gen_saved, gen));
    EXPECT_FALSE(qv::tray_flags().stop_pending);
    EXPECT_EQ(qv::transition_lock_depth(), 0);
}

TEST_F(DurableStopTest, PrepareStartWithoutTheLock) {
    qvtest::LockHolder holder(folder, "sender-transition.lock");
    // Starts at 0, which would pass as a usable generation, so the -1 below shows that the call
    // overwrote it.
    std::int64_t gen = 0;
    const qv::StopOutcome out = qv::prepare_start_stop_gen(0, gen);
    EXPECT_EQ(gen, -1);
    EXPECT_FALSE(out.locked || out.gen_saved || out.display_disarmed || out.repaired);
    EXPECT_EQ(out.lock_error, "busy");
    EXPECT_EQ(out.json, "");
    EXPECT_TRUE(qv::stop_gen_unusable(out.locked, out.gen_saved, gen));
}

// Helper run in a child process over the parent's data folder: 50 durable
// Stops, each logged under the lock.
TEST(DurableStopChild, Stops) {
    const char* log = std::getenv("QV_TRAY_STOP_LOG");
    // The variable is set only by the parent test, so an ordinary run of the suite skips this
    // body.
    if (!log) GTEST_SKIP() << "run by TwoProcessesGiveIncreasingGenerations";
    for (int i = 0; i < 50; ++i) {
        // Held from before the Stop until after the append, so the log order is the order of the
        // Stops. Otherwise the other process could stop between the save and the append, and its
        // higher number could be logged first. The inner Stop can use a timeout of 0 because this
        // process already holds the lock.
        qv::TransitionLockHold lock(qv::data_folder(), 60000);
        ASSERT_TRUE(lock.locked());
        const qv::StopOutcome out = qv::durable_stop(0);
        ASSERT_TRUE(out.gen_saved);
        // Declared after the lock, so it is destroyed first and the log file is finished with
        // before the other process can go on.
        qvplat::File f;
        ASSERT_EQ(qvplat::open_file(log, {qvplat::file_access::append, qvplat::file_share::all,
                                          qvplat::Disposition::open_always, 0},
                                    f),
                  qvplat::Err::ok);
        std::size_t written = 0;
        const std::string line = std::to_string(qv::stop_gen_store().read()) + "\n";
        ASSERT_EQ(f.write(line, written), qvplat::Err::ok);
    }
}

TEST_F(DurableStopTest, TwoProcessesGiveIncreasingGenerations) {
    // A child that ran this test would start children of its own.
    if (std::getenv("QV_TRAY_STOP_LOG")) GTEST_SKIP();
    const std::string log = (folder.parent_path() / "stops.log").string();
    std::vector<qvplat::Spawned> children(2);
    for (auto& child : children) {
        qvplat::SpawnOptions opts;
        opts.argv = {qvtest::self_exe(), "--gtest_filter=DurableStopChild.Stops"};
        // The variable both enables the child test and tells it where to log.
        opts.env_changes["QV_TRAY_STOP_LOG"] = log;
        opts.out = qvplat::Stdio::null();
        ASSERT_EQ(qvplat::spawn(opts, child), qvplat::Err::ok);
    }
    // Waiting starts only after both children are running; waiting inside the first loop would run
    // them one after the other and test no contention.
    for (auto& child : children) {
        ASSERT_TRUE(child.process.wait(120000));
        EXPECT_EQ(child.process.exit_code(), 0u);
    }
    std::istringstream lines(get(log));
    std::vector<std::int64_t> gens;
    for (std::string line; std::getline(lines, line);) gens.push_back(std::stoll(line));
    // Two children with 50 Stops each.
    ASSERT_EQ(gens.size(), 100u);
    // Strictly rising neighbours also rule out duplicates. Had both processes read 100 and written
    // 101, the equal pair would fail here.
    for (std::size_t i = 1; i < gens.size(); ++i) EXPECT_LT(gens[i - 1], gens[i]) << "at " << i;
}

}  // namespace
