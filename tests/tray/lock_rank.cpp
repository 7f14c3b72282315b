// The debug-build lock order check of the tray's locks.
#include "tray/lock_rank.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qv {
namespace {

#ifdef NDEBUG
TEST(LockRank, CheckedInDebugBuildsOnly) { GTEST_SKIP() << "the order check is compiled in debug builds"; }
#else
// The permitted order: the main lock first, then a single inner lock.
TEST(LockRank, MainLockThenOneInnerLockIsTheOrder) {
    InnerMutex inner;
    MainLock main;
    std::lock_guard guard(inner);
    SUCCEED();
}

TEST(LockRankDeathTest, MainLockUnderAnInnerLockAborts) {
    // This style starts the test program afresh for the dying statement, so the abort happens in a
    // child process without threads inherited from this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InnerMutex inner;
    EXPECT_DEATH(
        {
            std::lock_guard guard(inner);
            MainLock main;
        },
        "tray main lock taken while an inner lock is held");
}

TEST(LockRankDeathTest, TwoInnerLocksAtOnceAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two different mutexes, so the abort comes from holding two inner locks, not from locking one
    // twice.
    InnerMutex a, b;
    EXPECT_DEATH(
        {
            std::lock_guard ga(a);
            std::lock_guard gb(b);
        },
        "two inner tray locks held at once");
}
#endif

}  // namespace
}  // namespace qv
