// The receiver's per-stream sound report: which test tones a stream carries
// and at what level, and where it dropped out.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "peer/media/tone_meter.h"

namespace {

using qvpeer::ToneMeter;

std::vector<float> tones(const std::vector<std::pair<double, double>>& parts, std::size_t n, std::size_t offset = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0;
        for (auto [hz, amp] : parts) v += amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) / 48000.0 + 0.3);
        x[i] = static_cast<float>(v);
    }
    return x;
}

TEST(ToneMeter, TellsTheTonesApart) {
    ToneMeter m({440, 660, 880, 1100});
    // The game at -12 dBFS and the chat at -20 dBFS; no music, no alerts.
    const auto x = tones({{440, 0.2512}, {880, 0.1}}, 48000);
    for (std::size_t i = 0; i < x.size(); i += 1024) m.add(x.data() + i, std::min<std::size_t>(1024, x.size() - i));
    EXPECT_NEAR(m.tone_db(0), -12.0, 0.1);
    EXPECT_LT(m.tone_db(1), -60.0);
    EXPECT_NEAR(m.tone_db(2), -20.0, 0.1);
    EXPECT_LT(m.tone_db(3), -60.0);
    EXPECT_EQ(m.dropouts(), 0u);
}

TEST(ToneMeter, Dropouts) {
    struct Case {
        const char* name;
        std::size_t lead, gap, tail;  // silent samples before, inside and after the sound
        std::uint64_t dropouts, longest;
    };
    const std::vector<Case> cases = {
        {"a gap of 480", 0, 480, 0, 1, 480},
        {"48 quiet samples are no dropout", 0, 48, 0, 0, 0},
        {"49 are", 0, 49, 0, 1, 49},
        {"silence before the start and after the end", 4800, 0, 4800, 0, 0},
    };
    for (const Case& c : cases) {
        ToneMeter m({1000});
        std::vector<float> x(c.lead, 0.0f);
        // A phase of 0.3 rad keeps every sample of the 1 kHz tone well above the quiet mark.
        const auto a = tones({{1000, 0.5}}, 4800);
        x.insert(x.end(), a.begin(), a.end());
        x.insert(x.end(), c.gap, 0.0f);
        x.insert(x.end(), a.begin(), a.end());
        x.insert(x.end(), c.tail, 0.0f);
        m.add(x.data(), x.size());
        EXPECT_EQ(m.dropouts(), c.dropouts) << c.name;
        EXPECT_EQ(m.longest_dropout(), c.longest) << c.name;
    }
}

}  // namespace
