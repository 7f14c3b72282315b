/*
 * Checks how lock files are taken, waited for, reported and given up. A taker opens the file
 * without sharing it for writing, and a second open that fails is retried until its time-out. The
 * result carries either the held lock or the error of the failure, which busy() and denied() sort
 * into kinds. Injected open failures stand in for contention where a test has to count attempts.
 * The pair and run-key locks leave their file behind, while the telemetry lock removes its own on
 * close.
 */
#include "common/files/lock_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/files/data_folder.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/process/process.h"
#include "tests/support/lock_holder.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using qvplat::Err;

namespace {

using qvtest::LockHolder;
using qvtest::TempDir;

std::uint64_t ms_since(std::uint64_t start) { return qvplat::tick_count_ms() - start; }

// The injected faults are cleared after each test, since one set without a count would otherwise
// fail later opens.
class LockFileTest : public ::testing::Test {
protected:
    void TearDown() override { qvplat::fault::clear_all(); }
    TempDir dir;
};

}  // namespace

TEST_F(LockFileTest, HeldByAnotherProcessIsBusyUntilReleased) {
    LockHolder other(dir.path, "pair-write.lock");
    ASSERT_TRUE(other.held());

    std::uint64_t start = qvplat::tick_count_ms();
    qv::LockFile lock = qv::open_lock_file(dir.path, "pair-write.lock", 300);
    // The whole time-out must pass before the taker gives up, so a caller should expect to be
    // blocked that long.
    EXPECT_GE(ms_since(start), 300u);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.error, Err::sharing_violation);
    // The numeric value is pinned too, so renumbering the error codes fails here.
    EXPECT_EQ(static_cast<int>(lock.error), 32);
    EXPECT_TRUE(lock.busy());

    // A waiter gets the lock once the holder lets go.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        other.release();
    });
    lock = qv::open_lock_file(dir.path, "pair-write.lock", 10000);
    // Joined before the checks and before the locals it refers to go away; destroying a running
    // std::thread would end the program.
    releaser.join();
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.error, Err::ok);
    EXPECT_TRUE(fs::exists(dir.path / "pair-write.lock"));
    lock.release();
    EXPECT_TRUE(fs::exists(dir.path / "pair-write.lock"));  // the file stays
}

// The conflict belongs to the open handle, not the process. POSIX record locks held by one process
// do not conflict with each other, so a lock built on those alone would fail here.
TEST_F(LockFileTest, TwoHoldersInOneProcessConflict) {
    qv::LockFile first = qv::open_lock_file(dir.path, "runkey.lock", 0);
    ASSERT_TRUE(first.held());
    qv::LockFile second = qv::open_lock_file(dir.path, "runkey.lock", 0);
    EXPECT_TRUE(second.busy());
    first.release();
    second = qv::open_lock_file(dir.path, "runkey.lock", 0);
    EXPECT_TRUE(second.held());
}

TEST_F(LockFileTest, ZeroTimeoutMakesExactlyOneAttempt) {
    const std::string point = "files.open.sharing:" + (dir.path / "x.lock").string();
    // Two failures are armed: the zero time-out uses one, and the longer call meets the other,
    // then succeeds on its next attempt.
    qvplat::fault::set(point, 2);
    qv::LockFile lock = qv::open_lock_file(dir.path, "x.lock", 0);
    EXPECT_TRUE(lock.busy());
    EXPECT_TRUE(qvplat::fault::armed(point));  // one of the two failures is left
    lock = qv::open_lock_file(dir.path, "x.lock", 2000);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(qvplat::fault::armed(point));
}

TEST_F(LockFileTest, AccessDeniedIsRetriedAndReported) {
    const std::string point = "files.open.denied:" + (dir.path / "x.lock").string();
    // Three denials, then the fourth attempt gets the lock well inside the time-out.
    qvplat::fault::set(point, 3);
    qv::LockFile lock = qv::open_lock_file(dir.path, "x.lock", 2000);
    EXPECT_TRUE(lock.held());
    // Without a count the denial lasts, so the single attempt reports it, as denied and not as
    // busy.
    qvplat::fault::set(point);
    lock = qv::open_lock_file(dir.path, "x.lock", 0);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.denied());
    EXPECT_FALSE(lock.busy());
}

TEST_F(LockFileTest, PathProblemsFailAtOnce) {
    std::uint64_t start = qvplat::tick_count_ms();
    // Waiting cannot make a missing folder appear, so the long time-out must not be used up. The
    // 30 s bound leaves ample room for a slow machine.
    qv::LockFile lock = qv::open_lock_file(dir.path / "missing", "x.lock", 60000);
    EXPECT_LT(ms_since(start), 30000u);  // not retried until the time-out
    EXPECT_EQ(lock.error, Err::path_not_found);
    EXPECT_EQ(qv::open_lock_file(fs::path(), "x.lock", 1000).error, Err::path_not_found);
    EXPECT_EQ(qv::open_lock_file(dir.path, "", 1000).error, Err::path_not_found);
}

TEST_F(LockFileTest, PairOpLockLivesInTheDataFolder) {
    qvtest::EnvGuard env;
    env.set("LOCALAPPDATA", dir.path.string());
    {
        // This also creates the data folder, which does not exist yet at this point.
        qv::LockFile lock = qv::open_pair_op_lock();
        EXPECT_TRUE(lock.held());
        EXPECT_TRUE(fs::exists(dir.path / "Quorvane" / "pair-op.lock"));
        // The first lock is still held in this scope, so a second request reports busy.
        EXPECT_TRUE(qv::open_pair_op_lock().busy());
    }
}

TEST_F(LockFileTest, TelemetryLockIsRemovedOnClose) {
    fs::path file = dir.path / "telemetry-sent.lock";
    // Returns a plain File with no error detail: valid() is all a caller has to go by.
    qvplat::File lock = qv::open_telemetry_lock(dir.path);
    ASSERT_TRUE(lock.valid());
    EXPECT_TRUE(fs::exists(file));
    // While held, a second taker gives up after its attempts.
    EXPECT_FALSE(qv::open_telemetry_lock(dir.path).valid());
    lock.close();
    EXPECT_FALSE(fs::exists(file));
    // An unsafe folder gets nothing.
    EXPECT_FALSE(qv::open_telemetry_lock(fs::path("relative")).valid());
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(LockFileTest, WritableFileIsSharedForReadingOnly) {
    fs::path p = dir.path / "sender-stats.ring";
    // Stays open for the rest of the test. Its sharing mode is what admits the reader and turns
    // away the writer below, though both of them share everything themselves.
    qvplat::File ring = qv::open_writable(p);
    ASSERT_TRUE(ring.valid());
    qvplat::File reader, writer;
    EXPECT_EQ(qvplat::open_file(p, {qvplat::file_access::read, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                reader),
              Err::ok);
    EXPECT_EQ(qvplat::open_file(p, {qvplat::file_access::write, qvplat::file_share::all,
                                    qvplat::Disposition::open_existing, 0},
                                writer),
              Err::sharing_violation);
}
