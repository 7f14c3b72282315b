// While another process holds "pair-write.lock", each step that needs it waits
// about 3 s and then gives its busy text.
#include "link/pair_file.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/files/lock_file.h"
#include "tests/support/lock_holder.h"
#include "tests/link/support/pair_env.h"

namespace {

// The kid is computed from the secret, not typed in, so the two belong together in the record.
qvlink::Pairing some_pairing() {
    qvlink::Pairing p;
    p.secret.fill(7);
    p.kid = qvlink::kid_of_secret(p.secret.data());
    p.host = "192.168.77.2";
    p.name = "STUDIO";
    p.paired = true;
    return p;
}

TEST(PairFileLocks, PairWriteLockHeldElsewhereGivesTheBusyTexts) {
    qvtest::PairEnv env;
    qvlink::PairFile pf;
    // This read must come before the other holder takes the lock. It gives check_pair_start and
    // save_pairing an earlier successful read to work from.
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    qv::LockFile op = qv::open_pair_op_lock();
    ASSERT_TRUE(op.held());

    qvtest::LockHolder other(env.data(), "pair-write.lock");
    ASSERT_TRUE(other.held());
    auto t0 = std::chrono::steady_clock::now();
    qvlink::PairFile again;
    EXPECT_EQ(qvlink::read_pair_file(again), "Quorvane's pairing file is busy (busy). Try again in a moment.");
    // The bound sits 100 ms under the nominal 3 s to absorb timer slack, and there is no upper
    // bound that a slow machine could miss.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    EXPECT_EQ(qvlink::check_pair_start(op, pf), "Quorvane's pairing file is busy. Try again in a moment.");
    EXPECT_EQ(qvlink::save_pairing(some_pairing(), pf),
              "Paired, but Quorvane's pairing file was busy, so nothing was saved: pair again");
    // The refused save must leave no pairing file behind.
    EXPECT_TRUE(qvlink::pairing_file_missing());
}

}  // namespace
