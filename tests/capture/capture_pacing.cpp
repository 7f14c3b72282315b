// Due times of captured frames and the capture-rate option.
#include <gtest/gtest.h>

#include "capture/capture_settings.h"

namespace {

TEST(CapturePacing, NextDueTimeTable) {
    struct Case {
        int mode;
        double anchor, rate, now, want;
    } cases[] = {
        {2, 10.0, 60, 10.0, 10.0 + 0.5 / 60},        // on a grid line: the middle of its interval
        {2, 10.0, 60, 10.01, 10.025},                // past the middle: the next middle
        {2, 0.0, 60, 5.0, 5.0 + 1.0 / 60},           // no grid yet
        {1, 10.0, 60, 5.0, 5.0 + 1.0 / 90},          // 1.5 x the rate, no grid
        {4, 10.0, 30, 10.02, 10.05},
        {4, 10.0, 30, 5.0, 5.0 + 0.5 / 30},          // before the anchor: still the middles of its grid
        {0, 10.0, 60, 12.3, 0.0},
        {3, 10.0, 60, 12.3, 1e18},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(qvcap::next_due_time(c.now, c.mode, c.anchor, c.rate), c.want, 1e-9)
            << "mode " << c.mode << " now " << c.now;
}

TEST(CapturePacing, CapRateValues) {
    EXPECT_EQ(qvcap::cap_rate_mode("every"), 0);
    EXPECT_EQ(qvcap::cap_rate_mode("1.5x"), 1);
    EXPECT_EQ(qvcap::cap_rate_mode("tick"), 2);
    EXPECT_EQ(qvcap::cap_rate_mode("none"), 3);
    EXPECT_EQ(qvcap::cap_rate_mode("Every"), 4);
    EXPECT_EQ(qvcap::cap_rate_mode(""), 4);
}

}  // namespace
