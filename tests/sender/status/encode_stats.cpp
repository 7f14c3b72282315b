// The encode statistics for telemetry: median latency, the share of lost and
// late frames, and a new generation starting the counts again.
#include <gtest/gtest.h>

#include "sender/status/encode_stats.h"

namespace {

using qvsend::LinkStats;
using qvsend::WriterCounts;

TEST(EncodeStats, MedianAndLateShare) {
    struct Case {
        const char* name;
        std::vector<double> encode_ms;
        std::uint64_t skipped;
        WriterCounts now;   // the writer's totals; this second began at {100, 10, 5}
        std::int64_t encode_cs, late_bp;
    };
    const Case cases[] = {
        {"nothing yet", {}, 0, {100, 10, 5}, -1, -1},
        {"odd count", {4.0, 2.004, 9.5}, 0, {130, 10, 5}, 400, 0},
        {"even count takes the upper middle", {3.0, 1.0, 2.0, 4.0}, 0, {130, 10, 5}, 300, 0},
        {"rounded to hundredths", {2.346}, 0, {130, 10, 5}, 235, 0},
        {"clamped to a second", {1500.0}, 0, {130, 10, 5}, 100000, 0},
        // (1 dropped + 2 skipped + 3 late) x 10000 / (1 + 29) = 2000
        {"dropped, skipped and late", {5.0}, 2, {129, 11, 8}, 500, 2000},
        // 1 x 10000 / 3 = 3333.3 -> 3333; 2 x 10000 / 3 = 6666.7 -> 6667
        {"rounded share", {}, 0, {103, 10, 6}, -1, 3333},
        {"rounded share up", {}, 0, {103, 10, 7}, -1, 6667},
        // Skipped frames are not in the divisor.
        {"above ten thousand", {}, 40, {110, 10, 5}, -1, 40000},
        {"only skipped", {}, 3, {100, 10, 5}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkStats ls;
        ASSERT_TRUE(qvsend::link_stats_adopt(ls, 7, {100, 10, 5}));
        ls.encode_ms = c.encode_ms;
        ls.skipped = c.skipped;
        const auto f = qvsend::encode_figures(ls, c.now);
        EXPECT_EQ(f.encode_cs, c.encode_cs);
        EXPECT_EQ(f.late_bp, c.late_bp);
    }
}

TEST(EncodeStats, NewGenerationCountsFromItsStartAndIsPublishedWithIt) {
    qvsend::SenderState st;
    LinkStats ls;
    // Without a generation nothing is published.
    qvsend::publish_encode_stats(st, ls, {50, 0, 0}, 10.0);
    EXPECT_EQ(st.encode_epoch, 0);
    EXPECT_EQ(st.encode_cs, -1);

    EXPECT_TRUE(qvsend::link_stats_adopt(ls, 3, {50, 4, 2}));
    ls.encode_ms = {6.0};
    ls.skipped = 1;
    EXPECT_FALSE(qvsend::link_stats_adopt(ls, 3, {60, 4, 2}));   // the same epoch keeps the counts
    EXPECT_EQ(ls.encode_ms.size(), 1u);
    qvsend::publish_encode_stats(st, ls, {60, 4, 2}, 12.5);
    EXPECT_EQ(st.encode_epoch, 3);
    EXPECT_EQ(st.encode_time, 12.5);
    EXPECT_EQ(st.encode_cs, 600);
    EXPECT_EQ(st.late_bp, 1000);   // 1 skipped of 10 written

    // The next second and a new epoch both start from the writer's counts.
    qvsend::link_stats_next_second(ls, {60, 4, 2});
    EXPECT_TRUE(ls.encode_ms.empty());
    EXPECT_EQ(ls.skipped, 0u);
    EXPECT_EQ(qvsend::encode_figures(ls, {70, 4, 3}).late_bp, 1000);
    ls.encode_ms = {1.0};
    ls.skipped = 5;
    EXPECT_TRUE(qvsend::link_stats_adopt(ls, 4, {70, 4, 3}));
    EXPECT_TRUE(ls.encode_ms.empty());
    EXPECT_EQ(ls.skipped, 0u);
    EXPECT_EQ(qvsend::encode_figures(ls, {80, 4, 3}).late_bp, 0);
    // Losing the link ends the generation.
    EXPECT_TRUE(qvsend::link_stats_adopt(ls, 0, {80, 4, 3}));
    qvsend::publish_encode_stats(st, ls, {90, 4, 3}, 14.0);
    EXPECT_EQ(st.encode_epoch, 3);
}

}  // namespace
