// Ten minutes of a drifting, jittery capture clock: the buffers stay bounded
// and nothing is re-initialised or gapped.
#include <gtest/gtest.h>

#include "tests/audio/drift_harness.h"

namespace {

using qvaudio_test::DriftCase;

class LongDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(LongDrift, StaysBounded) {
    const auto r = qvaudio_test::run_drift(GetParam());
    EXPECT_EQ(r.reinits, 0u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_EQ(r.short_pulls, 0);
    EXPECT_EQ(r.zero_samples, 0);
    EXPECT_LT(r.max_fifo, 4800u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, LongDrift,
                         ::testing::Values(DriftCase{-300, 300, 600, 100, 5, 1}, DriftCase{300, 300, 600, 100, 5, 1},
                                           DriftCase{300, 900, 600, 100, 5, 1}));

}  // namespace
