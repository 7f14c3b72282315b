// The sync window's rhythm, how long a request runs, and the guard that
// stops a self sync.
#include <gtest/gtest.h>

#include "platform/sim/content.h"
#include "sender/media/sync_window.h"

namespace {

using namespace qvsend;

TEST(SyncWindow, ThreeFlashesPerCycle) {
    struct Case {
        double t;
        bool white;
        std::int64_t flash;
    } cases[] = {{0.0, true, 0},        {0.0999, true, 0},      {0.1, false, 0},     {1.0041667, true, 1},
                 {1.1041, true, 1},     {1.1042, false, 1},     {2.2583334, true, 2}, {3.7, false, 2},
                 {3.7625, true, 3},     {-0.5, false, -1}};
    for (const auto& c : cases) {
        const SyncPatternPoint p = sync_pattern_at(c.t);
        EXPECT_EQ(p.white, c.white) << c.t;
        EXPECT_EQ(p.flash_no, c.flash) << c.t;
    }
    // Exactly three white spans, 0.1 s each, in one cycle sampled every ms.
    int spans = 0, white_ms = 0;
    bool last = false;
    for (int ms = 1; ms < 3762; ++ms) {   // the cycle from just after its start
        const bool w = sync_pattern_at(100 * 3.7625 + ms / 1000.0).white;
        if (w && !last) ++spans;
        white_ms += w ? 1 : 0;
        last = w;
    }
    EXPECT_EQ(spans, 3);
    EXPECT_NEAR(white_ms, 299, 2);       // 100 + 100 + 100, less the first millisecond
}

TEST(SyncWindow, RequestSeconds) {
    struct Case {
        bool self;
        double asked, runs;
    } cases[] = {{true, 3, 5}, {true, 0, 20}, {true, -1, 20}, {true, 60, 20}, {true, 12, 12}, {false, 20, 20},
                 {false, 60, 60}};
    for (const auto& c : cases) {
        SyncRequest r;
        r.self_sync = c.self;
        r.duration_s = c.asked;
        EXPECT_EQ(sync_seconds(r), c.runs) << c.self << " " << c.asked;
    }
}

TEST(SyncWindow, SelfSyncGuard) {
    int asked = 0, answer = 0;
    auto probe = [&] {
        ++asked;
        return answer;
    };
    SelfSyncGuard off;
    EXPECT_FALSE(self_sync_stop_reason(off, 100, true, probe));

    SelfSyncGuard g{true, 100, 101};
    EXPECT_FALSE(self_sync_stop_reason(g, 100.5, true, probe));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(self_sync_stop_reason(g, 101, true, probe));
    EXPECT_FALSE(self_sync_stop_reason(g, 101.9, true, probe));
    EXPECT_EQ(asked, 1);                 // not again within the second
    answer = 1;
    EXPECT_EQ(self_sync_stop_reason(g, 102, true, probe), "an anti-cheat service may be running");
    answer = 0;
    EXPECT_EQ(self_sync_stop_reason(g, 122.5, true, probe), "the time limit passed");

    SelfSyncGuard done{true, 100, 101};
    EXPECT_FALSE(self_sync_stop_reason(done, 130, false, probe));
    EXPECT_FALSE(done.active);
}

// The sync window's picture on the simulated desktop and its beep on the
// render endpoint follow the same rhythm on the shared time line.
TEST(SyncWindow, FlashContentAndBeepSoundMatchThePattern) {
    qvplat::sim::Content c;
    c.kind = "sync_flash";
    std::uint8_t px[4];
    for (std::int64_t ms : {0, 99, 100, 1004, 1005, 1104, 1105, 2258, 2259, 2358, 2359, 3762, 3763, 376251, 376349,
                            376351}) {
        qvplat::sim::render_content(c, ms, 1, 1, px, 4);
        EXPECT_EQ(px[1] > 128, sync_pattern_at(ms / 1000.0).white) << ms;
    }
    qvplat::sim::Sound s;
    s.kind = "sync_beeps";
    s.dbfs = -6.0206;
    struct Case {
        std::int64_t sample;
        double value;
    } cases[] = {{12, 0.5},           {2880 - 12, -0.5},  {2880 + 12, 0.0},   {48200 + 12, 0.5},
                 {48200 + 2892, 0.0}, {108400 + 12, 0.5}, {180600 + 12, 0.5}, {180600 + 36, -0.5}};
    for (const auto& k : cases) {
        float out[2];
        qvplat::sim::render_sound(s, k.sample, 1, out);
        EXPECT_NEAR(out[0], k.value, 1e-3) << k.sample;
    }
}

}  // namespace
