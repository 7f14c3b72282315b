/*
 * Takes the transition lock from the same thread, another thread and a separate holder, and checks
 * the lock's result, its depth count and the word derived from its error. A take returns locked
 * plus an error number, the word function turns that pair into a short word, and the JSON function
 * turns the word into the body shown to the user. Within one thread the lock is counted, so each
 * successful take needs its own release before other threads can get in.
 */
#include "tray/resume/transition_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "data_folder_fixture.h"
#include "platform/fault.h"
#include "tests/support/lock_holder.h"

namespace {

using qv::take_transition_lock;
using qv::TransitionLock;

struct TransitionLockTest : qvtest::DataFolderTest {
    // Takes and releases on the new thread, because a hold belongs to the thread that took it. The
    // returned value only reports how the attempt went: when it says locked, the lock has already
    // been given back.
    TransitionLock from_other_thread(std::uint32_t timeout_ms) {
        TransitionLock got;
        std::thread t([&] {
            got = take_transition_lock(folder, timeout_ms);
            if (got.locked) qv::release_transition_lock();
        });
        // The join must come before the return, since the thread writes to a local of this method.
        t.join();
        return got;
    }
};

TEST_F(TransitionLockTest, HeldElsewhereWithTimeoutZeroIsBusy) {
    qvtest::LockHolder holder(folder, "sender-transition.lock");
    ASSERT_TRUE(holder.held());
    const TransitionLock got = take_transition_lock(folder, 0);
    EXPECT_FALSE(got.locked);
    EXPECT_EQ(got.error, 32u);
    EXPECT_EQ(qv::transition_lock_word(got), "busy");
    // A failed take adds nothing to the depth, so the caller owes no release for it.
    EXPECT_EQ(qv::transition_lock_depth(), 0);
    holder.release();
    qv::TransitionLockHold now(folder, 0);
    EXPECT_TRUE(now.locked());
}

TEST_F(TransitionLockTest, ReentrantWithinOneThreadOnly) {
    ASSERT_TRUE(take_transition_lock(folder, 0).locked);
    ASSERT_TRUE(take_transition_lock(folder, 0).locked);
    EXPECT_EQ(qv::transition_lock_depth(), 2);
    EXPECT_EQ(qv::transition_lock_word(from_other_thread(20)), "busy");
    // Depth goes from 2 to 1 here, and only the second release brings it to 0 and lets the other
    // thread in.
    qv::release_transition_lock();
    EXPECT_FALSE(from_other_thread(0).locked);  // still held at depth 1
    qv::release_transition_lock();
    EXPECT_TRUE(from_other_thread(0).locked);
    // The file stays behind after the last release, so its existence doesn't mean that the lock is
    // held.
    EXPECT_TRUE(std::filesystem::exists(at("sender-transition.lock")));
}

TEST_F(TransitionLockTest, AnotherFolderWhileHeldIsNested) {
    qv::TransitionLockHold held(folder, 0);
    ASSERT_TRUE(held.locked());
    const auto other = folder.parent_path() / "other";
    std::filesystem::create_directory(other);
    const TransitionLock got = take_transition_lock(other, 1000);
    EXPECT_FALSE(got.locked);
    EXPECT_EQ(got.error, 87u);
    EXPECT_EQ(qv::transition_lock_word(got), "nested");
    // The refusal comes without creating a lock file in the second folder, and the first hold
    // keeps its depth of 1.
    EXPECT_FALSE(std::filesystem::exists(other / "sender-transition.lock"));
    EXPECT_EQ(qv::transition_lock_depth(), 1);
}

TEST_F(TransitionLockTest, MissingFolderIsPathAtOnce) {
    const TransitionLock got = take_transition_lock(folder / "gone", 60000);  // no retry: returns at once
    EXPECT_FALSE(got.locked);
    EXPECT_EQ(got.error, 3u);
    EXPECT_EQ(qv::transition_lock_word(got), "path");
}

TEST_F(TransitionLockTest, DenialIsRetriedThenReportedDenied) {
    const std::string key = (folder / "sender-transition.lock").string();
    qvplat::fault::set("files.open.denied:" + key, 3);  // three denials, then it opens
    EXPECT_TRUE(qv::TransitionLockHold(folder, 5000).locked());
    // The guard above was a temporary and has released the lock by now, so the next take must open
    // the file again instead of just raising the depth. With no count given, the denials outlast
    // the 10 ms timeout.
    qvplat::fault::set("files.open.denied:" + key);
    const TransitionLock got = take_transition_lock(folder, 10);
    EXPECT_EQ(got.error, 5u);
    EXPECT_EQ(qv::transition_lock_word(got), "denied");
}

TEST(TransitionLockJson, BodiesByWord) {
    EXPECT_EQ(qv::transition_lock_error_json("denied"),
              R"({"code":"lock_denied","error":"Windows denies Quorvane access to sender-transition.lock in %LOCALAPPDATA%\\Quorvane. Check that file's permissions or your security software, then press Start again. Your last Stop stays in force."})");
    const std::string path_body =
        R"({"code":"lock_path","error":"Quorvane can't open sender-transition.lock in %LOCALAPPDATA%\\Quorvane. Make sure that folder exists and can be written, then press Start again. Your last Stop stays in force."})";
    EXPECT_EQ(qv::transition_lock_error_json("path"), path_body);
    EXPECT_EQ(qv::transition_lock_error_json("nested"), path_body);
    EXPECT_EQ(qv::transition_lock_error_json("busy"),
              R"({"code":"busy","error":"Quorvane is still finishing a Start or Stop, or another program has sender-transition.lock open in %LOCALAPPDATA%\\Quorvane. Try Start again in a moment. If it keeps happening, close programs that scan that folder (backup, sync or antivirus) or restart this PC. Your last Stop stays in force."})");
}

TEST(TransitionLockWord, ByError) {
    EXPECT_EQ(qv::transition_lock_word({true, 0}), "");
    // Error 0 without a lock also counts as busy. Numbers with no word of their own, such as 183,
    // fall to path.
    for (std::uint32_t e : {0u, 32u, 33u}) EXPECT_EQ(qv::transition_lock_word({false, e}), "busy") << e;
    EXPECT_EQ(qv::transition_lock_word({false, 5}), "denied");
    EXPECT_EQ(qv::transition_lock_word({false, 87}), "nested");
    for (std::uint32_t e : {2u, 3u, 183u}) EXPECT_EQ(qv::transition_lock_word({false, e}), "path") << e;
}

}  // namespace
