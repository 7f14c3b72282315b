// The duplicate-voice check on speech-like sound: a delayed echo of the mic
// in the game mix, unrelated game sound, a steady tone, missing streams.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "audio/voice_check.h"

namespace {

using qvaudio::VoiceCheck;
using qvaudio::VoiceCheckResult;

// Syllables of noise with smooth edges and pauses between them: loudness
// that changes like speech, different for every seed.
std::vector<float> speech(unsigned seed, double seconds) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000), 0.0f);
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto len = static_cast<std::size_t>((0.08 + 0.17 * uni(rng)) * 48000);
        const double amp = 0.05 + 0.3 * uni(rng);
        for (std::size_t i = 0; i < len && pos + i < out.size(); ++i) {
            const double edge = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
            out[pos + i] = static_cast<float>(amp * edge * noise(rng) * 0.5);
        }
        pos += len + static_cast<std::size_t>((0.05 + 0.25 * uni(rng)) * 48000);
    }
    return out;
}

constexpr int kFrame = 1024;
constexpr double kT0 = 100.0;

// Feeds one second at a time (mic mono, game as stereo) and evaluates.
class Feeder {
public:
    explicit Feeder(VoiceCheck& vc) : vc_(vc) {}
    // mic(n) and game(n) give sample n of each stream; a null mic feeds none.
    VoiceCheckResult second(const std::function<float(long)>& mic, const std::function<float(long)>& game) {
        std::vector<float> m(kFrame), g(2 * kFrame);
        for (int f = 0; f < 48000 / kFrame + (sec_ % 3 == 0 ? 1 : 0); ++f) {
            const double t = kT0 + static_cast<double>(n_) / 48000.0;
            for (int i = 0; i < kFrame; ++i) {
                if (mic) m[i] = mic(n_ + i);
                g[2 * i] = g[2 * i + 1] = game(n_ + i);
            }
            vc_.feed_game(t, g.data(), kFrame);
            if (mic) vc_.feed_mic(t, m.data(), kFrame);
            n_ += kFrame;
        }
        ++sec_;
        return vc_.evaluate();
    }

private:
    VoiceCheck& vc_;
    long n_ = 0;
    int sec_ = 0;
};

const std::vector<float>& voice() {
    static const auto v = speech(7, 40);
    return v;
}
const std::vector<float>& other() {
    static const auto v = speech(99, 40);
    return v;
}

float mic_voice(long n) { return voice()[static_cast<std::size_t>(n)]; }
float echo_80ms(long n) { return n >= 3840 ? 0.5f * voice()[static_cast<std::size_t>(n - 3840)] : 0.0f; }
float unrelated(long n) { return other()[static_cast<std::size_t>(n)]; }

TEST(VoiceCheck, DelayedEchoIsFoundAtItsLagAfterTwoEvaluations) {
    auto vc = std::make_unique<VoiceCheck>();
    Feeder feed(*vc);
    VoiceCheckResult r;
    int seconds = 0;
    while (r.envelope_corr == 0.0 && seconds < 8) {
        r = feed.second(mic_voice, echo_80ms);
        ++seconds;
    }
    // The first match publishes its correlation and lag but no verdict yet.
    EXPECT_EQ(r.verdict, 0);
    EXPECT_GE(r.envelope_corr, 0.5);
    EXPECT_NEAR(r.lag_ms, 80, 2);
    r = feed.second(mic_voice, echo_80ms);
    EXPECT_EQ(r.verdict, 2);
    EXPECT_NEAR(r.lag_ms, 80, 2);
    EXPECT_TRUE(r.strong);
    EXPECT_GE(r.waveform_corr, 0.9);
    EXPECT_NEAR(r.waveform_lag_ms, 80.0, 2.0);
}

TEST(VoiceCheck, UnrelatedGameSoundIsNotInAfterOneEvaluation) {
    auto vc = std::make_unique<VoiceCheck>();
    Feeder feed(*vc);
    VoiceCheckResult r;
    for (int s = 0; s < 8 && r.verdict == 0; ++s) r = feed.second(mic_voice, unrelated);
    EXPECT_EQ(r.verdict, 1);
    EXPECT_LT(r.envelope_corr, 0.5);
    EXPECT_FALSE(r.strong);
    EXPECT_EQ(r.waveform_lag_ms, -1.0);
}

TEST(VoiceCheck, SteadyToneOnTheMicGivesNoVerdict) {
    auto vc = std::make_unique<VoiceCheck>();
    Feeder feed(*vc);
    const auto tone = [](long n) { return static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * n / 48000.0)); };
    for (int s = 0; s < 12; ++s) {
        const auto r = feed.second(tone, tone);
        ASSERT_EQ(r.verdict, 0) << s;
        ASSERT_EQ(r.lag_ms, -1) << s;
    }
}

TEST(VoiceCheck, VerdictChangesOnlyAfterHysteresis) {
    auto vc = std::make_unique<VoiceCheck>();
    Feeder feed(*vc);
    VoiceCheckResult r;
    for (int s = 0; s < 8; ++s) r = feed.second(mic_voice, echo_80ms);
    ASSERT_EQ(r.verdict, 2);

    // The game sound no longer carries the voice: at least three evaluations
    // pass before "not in" is published.
    int evaluations = 0;
    while (r.verdict == 2 && evaluations < 12) {
        r = feed.second(mic_voice, unrelated);
        ++evaluations;
    }
    EXPECT_EQ(r.verdict, 1);
    EXPECT_GE(evaluations, 3);

    // The mic stops: ten evaluations without a window bring back "unknown".
    for (int s = 1; s <= 10; ++s) {
        r = feed.second(nullptr, unrelated);
        ASSERT_EQ(r.verdict, s < 10 ? 1 : 0) << s;
    }
    EXPECT_EQ(r.lag_ms, -1);
    EXPECT_EQ(r.envelope_corr, 0.0);
}

TEST(VoiceCheck, IgnoresEmptyOrUntimedInput) {
    VoiceCheck vc;
    float s[2] = {1.0f, 1.0f};
    vc.feed_mic(0.0, s, 2);
    vc.feed_mic(-1.0, s, 2);
    vc.feed_game(5.0, nullptr, 2);
    vc.feed_game(5.0, s, 0);
    const auto r = vc.evaluate();
    EXPECT_EQ(r.verdict, 0);
    EXPECT_EQ(r.lag_ms, -1);
}

}  // namespace
