// The mic limiter and the game mix's auto level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/auto_level.h"
#include "audio/mic_limiter.h"

namespace {

using qvaudio::AutoLevel;
using qvaudio::kPeakCeiling;
using qvaudio::mix_gain_limited;
using qvaudio::MicLimiter;

// The sample index n runs on across blocks, so tones built block by block have no phase jump at
// the joins.
float sine(double amp, double hz, long n) { return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * n / 48000.0)); }

TEST(MicLimiter, LoudMicIsScaledNotClipped) {
    MicLimiter st;
    constexpr int kN = 480;
    std::vector<float> mix(2 * kN), in(kN), mic(kN);
    std::vector<float> out_all, in_all;
    for (int block = 0; block < 20; ++block) {
        for (int i = 0; i < kN; ++i) {
            const long n = block * kN + i;
            mic[i] = sine(1.0, 1000, n);
            mix[2 * i] = mix[2 * i + 1] = sine(0.5, 1000, n);
            // The unlimited sum, up to 0.5 + 10 * 1.0 = 10.5, is saved before the call, which
            // overwrites mix in place.
            in_all.push_back(mix[2 * i] + 10.0f * mic[i]);
        }
        mix_gain_limited(st, mix.data(), mic.data(), kN, 10.0f, 48000);
        for (int i = 0; i < kN; ++i) out_all.push_back(mix[2 * i]);
    }
    float largest = 0.0f;
    for (float v : out_all) largest = std::max(largest, std::fabs(v));
    EXPECT_LE(largest, kPeakCeiling + 1e-6f);

    // Half cycles of 24 samples after the first (attack) cycle.
    for (std::size_t start = 48; start + 24 <= out_all.size(); start += 24) {
        // Clipping at 1.0 would flatten 23 of the 24 samples, since even the second one reaches
        // 10.5 * sin(7.5 degrees) = 1.37. A scaled sine touches the ceiling only around its crest.
        int at_ceiling = 0;
        double lo = 1e9, hi = 0.0;
        for (std::size_t n = start; n < start + 24; ++n) {
            if (std::fabs(out_all[n]) >= kPeakCeiling - 1e-6f) ++at_ceiling;
            // Samples near the zero crossing are left out, because dividing by tiny inputs would
            // make the ratio meaningless. For the rest, the gain may vary by less than 2 % within
            // a half cycle.
            if (std::fabs(in_all[n]) > 1.0f) {
                const double ratio = out_all[n] / in_all[n];
                lo = std::min(lo, ratio);
                hi = std::max(hi, ratio);
            }
        }
        ASSERT_LE(at_ceiling, 3) << start;
        ASSERT_LT(hi / lo, 1.02) << start;
    }
}

TEST(MicLimiter, ReleasesWithFiftyMillisecondTimeConstant) {
    MicLimiter st;
    std::vector<float> mix(2 * 480, 0.0f), mic(480, 0.9f);
    mix_gain_limited(st, mix.data(), mic.data(), 480, 2.0f, 48000);
    // The sum is 0.9 * 2 = 1.8, so the limiter has to pull its gain down to roughly 0.55.
    const float g0 = st.limiter_gain;
    ASSERT_LT(g0, 0.6f);
    std::vector<float> quiet_mix(2 * 2400, 0.0f), quiet_mic(2400, 0.0f);
    // The block is silent, yet the result is positive because the limiter is still recovering from
    // the loud one.
    EXPECT_GT(mix_gain_limited(st, quiet_mix.data(), quiet_mic.data(), 2400, 2.0f, 48000), 0);
    // 2400 samples are 50 ms, one time constant, so the missing gain shrinks to 1/e. From 0.55 it
    // would rise to 1 - 0.45 * 0.368 = 0.83.
    const double expected = 1.0 - (1.0 - g0) * std::exp(-1.0);
    EXPECT_NEAR(st.limiter_gain, expected, 0.01 * expected);
}

TEST(MicLimiter, GainChangeRampsAcrossTheBlock) {
    MicLimiter st;
    std::vector<float> mix(2 * 480, 0.0f), mic(480, 0.1f);
    // This call leaves 0 as the previous gain, the starting point of the ramp in the next call.
    EXPECT_EQ(mix_gain_limited(st, mix.data(), mic.data(), 480, 0.0f, 48000), 0);
    EXPECT_EQ(mix[0], 0.0f);
    EXPECT_EQ(mix_gain_limited(st, mix.data(), mic.data(), 480, 1.0f, 48000), 0);
    for (int i = 0; i < 480; ++i) {
        // The ramp takes its first step at once and reaches the full gain on the last sample: 0.1
        // / 480 at i = 0 and 0.1 at i = 479.
        ASSERT_NEAR(mix[2 * i], 0.1 * (i + 1) / 480.0, 1e-7) << i;
        ASSERT_EQ(mix[2 * i], mix[2 * i + 1]);
    }
}

TEST(MicLimiter, BadGainOrMissingMicAddsNothing) {
    for (float gain : {std::nanf(""), -1.0f}) {
        MicLimiter st;
        std::vector<float> mix(8, 0.25f), mic(4, 0.5f);
        EXPECT_EQ(mix_gain_limited(st, mix.data(), mic.data(), 4, gain, 48000), 0);
        // NaN and negative gains are stored as 0, so a bad value cannot leak into the next block's
        // ramp.
        EXPECT_EQ(st.previous_gain, 0.0f);
        for (float v : mix) EXPECT_EQ(v, 0.25f);
    }
    MicLimiter st;
    std::vector<float> mix(8, 0.25f);
    EXPECT_EQ(mix_gain_limited(st, mix.data(), nullptr, 4, 3.0f, 48000), 0);
    // A missing mic differs from a bad gain: nothing is mixed, but the valid gain 3 is still
    // remembered.
    EXPECT_EQ(st.previous_gain, 3.0f);
    for (float v : mix) EXPECT_EQ(v, 0.25f);
}

// 10 ms blocks of a 1 kHz sine at the given RMS level.
struct Tone {
    double rms_db;
    long n = 0;
    std::vector<float> next() {
        std::vector<float> b(2 * 480);
        // A sine's peak is the square root of 2 times its RMS: -38 dB gives an RMS of 0.0126 and a
        // peak of 0.0178.
        const double amp = std::sqrt(2.0) * std::pow(10.0, rms_db / 20.0);
        for (int i = 0; i < 480; ++i, ++n) b[2 * i] = b[2 * i + 1] = sine(amp, 1000, n);
        return b;
    }
};

TEST(AutoLevel, QuietGameRisesThreeDecibelsASecondToTheCap) {
    AutoLevel al;
    al.target_db = -18.0f;
    Tone tone{-38.0};
    // The level is 20 dB under the target. At 3 dB a second, or 0.03 dB a block, that takes 6.67
    // s, and the rest of the 10 s checks that the gain then stays put.
    for (int k = 1; k <= 1000; ++k) {
        auto b = tone.next();
        al.process(b.data(), 480, 48000);
        const double t = k * 0.01;
        ASSERT_NEAR(al.gain_db, std::min(3.0 * t, 20.0), 2e-3) << t;
        ASSERT_GE(al.gain_db, 0.0f);
    }
    EXPECT_NEAR(al.level_db, -38.0, 0.01);
}

TEST(AutoLevel, LouderGameFallsTwelveDecibelsASecond) {
    AutoLevel al;
    Tone quiet{-38.0};
    // Eight seconds are enough for the 6.67 s climb to 20 dB.
    for (int k = 0; k < 800; ++k) {
        auto b = quiet.next();
        al.process(b.data(), 480, 48000);
    }
    ASSERT_NEAR(al.gain_db, 20.0, 1e-3);
    Tone loud{-18.0};
    float prev = al.gain_db;
    bool met = false;
    for (int k = 1; k <= 3000; ++k) {
        auto b = loud.next();
        al.process(b.data(), 480, 48000);
        // The wanted gain is worked out afresh each block because the measured level rises
        // gradually towards -18 dB. Until the two meet, the gain falls by 12 dB/s * 0.01 s = 0.12
        // dB a block; afterwards it follows the wanted value.
        const double desired = std::clamp(-18.0 - al.level_db, 0.0, 45.0);
        if (!met) {
            if (std::fabs(al.gain_db - desired) < 1e-4) {
                met = true;
            } else {
                ASSERT_NEAR(prev - al.gain_db, 0.12, 1e-4) << k;
            }
        } else {
            ASSERT_NEAR(al.gain_db, desired, 1e-3) << k;
        }
        // At first the loud tone still gets about 20 dB of gain, which would lift its peak of
        // 0.178 to 1.78, so the limiter has to hold the ceiling while the gain comes down.
        for (float v : b) ASSERT_LE(std::fabs(v), kPeakCeiling);
        prev = al.gain_db;
    }
    EXPECT_TRUE(met);
    EXPECT_LT(al.gain_db, 0.5f);
}

TEST(AutoLevel, GateHoldsThenFades) {
    AutoLevel al;
    Tone loud{-30.0};
    for (int k = 0; k < 100; ++k) {
        auto b = loud.next();
        al.process(b.data(), 480, 48000);
    }
    ASSERT_GT(al.gate, 0.999f);
    const float level = al.level_db;
    // After the hold, the gate fades with a 0.2 s time constant: about exp(-0.05) = 0.95 at 0.30 s
    // and exp(-3.55) = 0.029 at 1.0 s.
    Tone quiet{-100.0};
    for (int k = 0; k < 100; ++k) {
        auto b = quiet.next();
        al.process(b.data(), 480, 48000);
        const double t = (k + 1) * 0.01;
        // The 0.3 s hold runs out during the block that ends at 0.30 s.
        if (t < 0.295)
            ASSERT_GE(al.gate, 0.99f) << t;
        else
            ASSERT_NEAR(al.gate, std::exp(-(t - 0.29) / 0.2), 1e-3) << t;
    }
    EXPECT_LT(al.gate, 0.03f);
    // Exact equality is intended: a quiet passage must not pull the measured level down, or the
    // gain would climb during silence.
    EXPECT_EQ(al.level_db, level);
}

TEST(AutoLevel, SinglePeakIsLimitedAndReported) {
    AutoLevel al;
    // With no gain allowed, the limiter sees the 1.5 peak as it is and the expected reduction can
    // be computed directly.
    al.max_gain_db = 0.0f;
    Tone tone{-20.0};
    for (int k = 0; k < 50; ++k) {
        auto b = tone.next();
        al.process(b.data(), 480, 48000);
    }
    ASSERT_EQ(al.limiter_max_db, 0.0f);
    std::vector<float> b(2 * 480, 0.01f);
    // Index 200 is the left sample of frame 100; its right partner stays at 0.01.
    b[200] = 1.5f;
    al.process(b.data(), 480, 48000);
    EXPECT_NEAR(b[200], kPeakCeiling, 1e-6);
    for (float v : b) EXPECT_LE(std::fabs(v), kPeakCeiling);
    EXPECT_NEAR(al.limiter_max_db, -20.0 * std::log10(kPeakCeiling / 1.5), 1e-3);
    // The peak is metered before limiting: 1.5 reads as about 3.52 dB, above full scale.
    EXPECT_NEAR(al.peak_db, 20.0 * std::log10(1.5), 1e-4);
}

TEST(AutoLevel, TakeDbIsTheMeanPowerSinceTheLastCall) {
    AutoLevel al;
    al.on = false;
    std::vector<float> b(2 * 100, 0.5f);
    al.process(b.data(), 100, 48000);
    EXPECT_EQ(b[0], 0.5f);  // off: untouched and not metered
    EXPECT_EQ(al.take_db(), -999.0);
    al.add_to_meter(b.data(), 100);
    // The mean power of 0.5 is 0.25, about -6.02 dB. Reading it empties the meter, so the next
    // call returns -999, the value for nothing measured.
    EXPECT_NEAR(al.take_db(), 10.0 * std::log10(0.25), 1e-9);
    EXPECT_EQ(al.take_db(), -999.0);
    al.on = true;
    std::vector<float> silent(2 * 100, 0.0f);
    al.process(silent.data(), 100, 48000);
    // Measured silence reads as the floor of -120, which keeps it distinct from the -999 of an
    // empty meter and avoids the logarithm of zero.
    EXPECT_EQ(al.take_db(), -120.0);
}

}  // namespace
