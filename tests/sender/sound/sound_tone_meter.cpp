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

// The frequency of one tone, to well below the 0.13 Hz that a 300 ppm clock
// error moves 440 Hz, also with a second quiet tone and noise-like coding
// error on top.
TEST(ToneMeter, FrequencyOfASingleTone) {
    for (double hz : {440.0, 440.0 * (1 + 300e-6), 440.0 * (1 - 300e-6), 880.0}) {
        ToneMeter m({440});
        auto x = tones({{hz, 0.25}, {3 * hz, 0.01}}, 48000 * 20);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.0005f * static_cast<float>(((i * 7919) % 101) / 50.0 - 1.0);
        for (std::size_t i = 0; i < x.size(); i += 1024) m.add(x.data() + i, std::min<std::size_t>(1024, x.size() - i));
        EXPECT_NEAR(m.frequency(), hz, 0.002) << hz;
    }
    // Each part has a frequency of its own.
    ToneMeter two({440});
    const auto a = tones({{440.0, 0.25}}, 48000 * 5), b = tones({{441.0, 0.25}}, 48000 * 5);
    two.add(a.data(), a.size());
    two.mark();
    two.add(b.data(), b.size());
    EXPECT_NEAR(two.part_frequency(0), 440.0, 0.002);
    EXPECT_NEAR(two.part_frequency(1), 441.0, 0.002);
    ToneMeter quiet({440});
    std::vector<float> zeros(48000, 0.0f);
    quiet.add(zeros.data(), zeros.size());
    EXPECT_EQ(quiet.frequency(), 0.0);
}

// Marks cut the measurements into parts: a tone that stops and comes back
// shows in each part as it was there, and a dropout belongs to its part.
TEST(ToneMeter, PartsBetweenMarks) {
    ToneMeter m({440, 880});
    const auto on = tones({{440, 0.25}, {880, 0.25}}, 48000);
    const auto game = tones({{440, 0.25}}, 48000);
    m.add(on.data(), on.size());
    m.mark();
    m.add(game.data(), game.size());
    std::vector<float> gap(480, 0.0f);
    m.add(gap.data(), gap.size());
    m.add(game.data(), game.size());
    m.mark();
    m.add(on.data(), on.size());
    ASSERT_EQ(m.parts(), 3u);
    EXPECT_NEAR(m.part_db(1, 0), -12.0, 0.2);
    EXPECT_LT(m.part_db(1, 1), -60.0);
    EXPECT_NEAR(m.part_db(0, 1), -12.0, 0.2);
    EXPECT_NEAR(m.part_db(1, 2), -12.0, 0.5);
    EXPECT_EQ(m.part_dropouts(0), 0u);
    EXPECT_EQ(m.part_dropouts(1), 1u);
    EXPECT_EQ(m.part_dropouts(2), 0u);
    EXPECT_NEAR(m.tone_db(0), -12.0, 0.5);
}

}  // namespace
