// The second's video-turn times: summed per turn, averaged into the line,
// the longest turn kept, all back to zero for the next second.
#include <gtest/gtest.h>

#include "sender/loop/loop_rules.h"
#include "sender/loop/turn_times.h"

namespace {

using namespace qvsend;

TEST(TurnTimes, TurnsAreSummedAndTheLongestKept) {
    TurnTimes times;
    times.add({1, 2, 3, 4, 5, 6, 21});
    times.add({0.5, 1, 1.5, 2, 2.5, 3, 10.5});
    times.add({1, 1, 1, 1, 1, 1, 6});
    EXPECT_DOUBLE_EQ(times.sum.get, 2.5);
    EXPECT_DOUBLE_EQ(times.sum.lock, 4);
    EXPECT_DOUBLE_EQ(times.sum.vp, 5.5);
    EXPECT_DOUBLE_EQ(times.sum.send, 7);
    EXPECT_DOUBLE_EQ(times.sum.drain, 8.5);
    EXPECT_DOUBLE_EQ(times.sum.write, 10);
    EXPECT_DOUBLE_EQ(times.sum.total, 37.5);
    EXPECT_DOUBLE_EQ(times.max_total, 21);   // the first turn, not the last
}

TEST(TurnTimes, TheLineGetsMeansPerTurnAndTheLongest) {
    TurnTimes times;
    times.add({2, 4, 6, 8, 10, 12, 30});
    times.add({4, 2, 6, 0, 2, 4, 18});
    SecondLine l;
    times.fill(l, 2);
    EXPECT_DOUBLE_EQ(l.get, 3);
    EXPECT_DOUBLE_EQ(l.lock, 3);
    EXPECT_DOUBLE_EQ(l.vp, 6);
    EXPECT_DOUBLE_EQ(l.send, 4);
    EXPECT_DOUBLE_EQ(l.drain, 6);
    EXPECT_DOUBLE_EQ(l.write, 8);
    EXPECT_DOUBLE_EQ(l.total, 24);
    EXPECT_DOUBLE_EQ(l.max_total, 30);
}

TEST(TurnTimes, ResetStartsTheNextSecondFromZero) {
    TurnTimes times;
    times.add({1, 1, 1, 1, 1, 1, 40});
    times.reset();
    times.add({1, 1, 1, 1, 1, 1, 6});
    EXPECT_DOUBLE_EQ(times.sum.total, 6);
    EXPECT_DOUBLE_EQ(times.max_total, 6);   // the last second's 40 is gone
    EXPECT_DOUBLE_EQ(times.sum.get, 1);
}

}  // namespace
