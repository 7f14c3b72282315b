// The resampler's interpolation, gaps and re-anchoring, and the source's
// alignment to the wanted media time.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/auto_level.h"
#include "audio/drift_resampler.h"
#include "audio/interp_table.h"
#include "audio/mixer.h"
#include "audio/sound_source.h"

namespace {

using qvaudio::DriftResampler;
using qvaudio::interp_table;
using qvaudio::kInterpTaps;
using qvaudio::SoundSource;

constexpr std::int64_t kBlockNs = 10000000;  // 480 samples at 48 kHz

// Feeds the same constant to two separate channel buffers, so the resampler must have been set up
// for two channels.
void push_dc(DriftResampler& r, float v, int count, std::int64_t t_ns) {
    std::vector<float> a(static_cast<std::size_t>(count), v), b(a);
    const float* in[2] = {a.data(), b.data()};
    r.push(in, count, t_ns);
}

// Pulls until nothing more comes out and returns the first channel alone. The output times are
// dropped. What the interpolator still needs as look-ahead stays inside, so the result is shorter
// than the input.
std::vector<float> pull_all(DriftResampler& r) {
    std::vector<float> all, a(4096), b(4096);
    float* out[2] = {a.data(), b.data()};
    for (;;) {
        std::int64_t t = 0;
        const int got = r.pull(out, 4096, &t);
        if (got <= 0) break;
        all.insert(all.end(), a.begin(), a.begin() + got);
    }
    return all;
}

TEST(InterpTable, EveryPhaseHasUnitDcGain) {
    const float* t = interp_table();
    // There are 257 rows for 256 steps. The extra row lets a reader blend row p with row p + 1
    // even at p = 255. A row whose taps did not sum to 1 would change the level as the phase
    // moves, which would be heard as modulation.
    for (int p = 0; p <= 256; ++p) {
        double sum = 0.0;
        for (int k = 0; k < kInterpTaps; ++k) sum += t[p * kInterpTaps + k];
        EXPECT_NEAR(sum, 1.0, 1e-6) << "phase " << p;
    }
    // Phase 0 lands on a sample: its centre tap carries it.
    EXPECT_GT(t[15], 0.9f);
}

// Magnitude of each phase's filter at f Hz, in dB.
double phase_gain_db(int p, double hz) {
    const float* t = interp_table() + p * kInterpTaps;
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    std::complex<double> h = 0.0;
    // Sums the taps against a rotating unit vector, counted from centre tap 15. That choice of
    // origin turns the phase of the result but leaves its magnitude alone.
    for (int k = 0; k < kInterpTaps; ++k) h += static_cast<double>(t[k]) * std::polar(1.0, -w * (k - 15));
    return 20.0 * std::log10(std::abs(h));
}

TEST(InterpTable, FlatThroughTheAudioBand) {
    for (int p = 0; p <= 256; p += 8) {
        for (double hz : {100.0, 1000.0, 10000.0, 18000.0}) EXPECT_NEAR(phase_gain_db(p, hz), 0.0, 0.002) << p << " " << hz;
        // The filter starts to fall near the top of the band, so 20 kHz may be 0.06 to 0.18 dB
        // down.
        EXPECT_NEAR(phase_gain_db(p, 20000.0), -0.12, 0.06) << p;
    }
}

TEST(InterpTable, SineThroughAllPhasesKeepsSnr) {
    // Blend two neighbouring phases as the resampler does, at fractions that
    // sweep every phase, and compare with the sine's true value.
    const float* t = interp_table();
    for (double hz : {1000.0, 5000.0, 15000.0}) {
        const double w = 2.0 * std::numbers::pi * hz / 48000.0;
        std::vector<float> x(4096);
        for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(std::sin(w * n));
        double sig = 0.0, err = 0.0;
        // 1792 steps over 256 phases give seven blend positions per phase. Step 10 has phase 10 /
        // 7 = 1.43, so it blends rows 1 and 2 with f = 0.43.
        for (int step = 0; step < 256 * 7; ++step) {
            const double frac = (step % 1792) / 1792.0;
            // Starting at sample 100 keeps the taps before the read position inside the buffer.
            const std::int64_t o = 100 + step;
            const double phase = frac * 256.0;
            const int p = static_cast<int>(phase);
            const float f = static_cast<float>(phase - p);
            float s0 = 0.0f, s1 = 0.0f;
            for (int k = 0; k < kInterpTaps; ++k) {
                s0 += x[o - 15 + k] * t[p * kInterpTaps + k];
                s1 += x[o - 15 + k] * t[(p + 1) * kInterpTaps + k];
            }
            const double got = (1.0f - f) * s0 + f * s1;
            const double want = std::sin(w * (o + frac));
            sig += want * want;
            err += (got - want) * (got - want);
        }
        // 80 dB means the error carries at most one part in 10^8 of the sine's power.
        EXPECT_GE(10.0 * std::log10(sig / err), 80.0) << hz << " Hz";
    }
}

TEST(DriftResampler, DcComesOutUnchangedWhileDrifting) {
    DriftResampler r;
    ASSERT_EQ(r.init(2, 48000), 0);
    std::vector<float> out;
    for (int k = 0; k < 200; ++k) {
        // Stamps come 0.03 % closer together than 480 samples at 48 kHz would take. Over 200
        // blocks that adds up to about 0.6 ms, a drift to be followed smoothly without a
        // re-anchor.
        push_dc(r, 0.5f, 480, static_cast<std::int64_t>(std::llround(k * kBlockNs / 1.0003)));
        const auto got = pull_all(r);
        out.insert(out.end(), got.begin(), got.end());
    }
    ASSERT_GT(out.size(), 90000u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6) << i;
    EXPECT_EQ(r.reinit_count(), 0u);
}

// One to eight channels are accepted, and a rate of 0 is refused. A refused call leaves the object
// uninitialised but usable, so a later valid call succeeds.
TEST(DriftResampler, RejectsBadFormats) {
    DriftResampler r;
    EXPECT_EQ(r.init(0, 48000), -1);
    EXPECT_EQ(r.init(9, 48000), -1);
    EXPECT_EQ(r.init(2, 0), -1);
    EXPECT_FALSE(r.initialised());
    EXPECT_EQ(r.init(8, 44100), 0);
}

TEST(DriftResampler, LateBlockLeavesFadedGap) {
    DriftResampler r;
    ASSERT_EQ(r.init(2, 48000), 0);
    for (int k = 0; k < 10; ++k) push_dc(r, 1.0f, 480, k * kBlockNs);
    push_dc(r, 1.0f, 480, 11 * kBlockNs);  // 10 ms late
    EXPECT_EQ(r.gap_count(), 1u);
    // pushed() also counts the silence put in for the gap. Eleven blocks of real sound are taken
    // off, and about 480 zeros remain for the missing 10 ms.
    const std::int64_t zeros = r.pushed() - 11 * 480;
    EXPECT_NEAR(static_cast<double>(zeros), 480.0, 1.0);
    // The fade-out rewrites the last 240 samples already in the buffer, from 239/240 down to 0.
    // They have to be still unread for this, so the test pulls nothing before it looks at them.
    for (int i = 0; i < 240; ++i) ASSERT_FLOAT_EQ(r.sample(0, 4800 - 240 + i), (239.0f - i) / 240.0f) << i;
    for (std::int64_t i = 0; i < zeros; ++i) ASSERT_EQ(r.sample(1, 4800 + i), 0.0f);
    for (int i = 0; i < 240; ++i) ASSERT_FLOAT_EQ(r.sample(0, 4800 + zeros + i), (i + 1.0f) / 240.0f) << i;
    EXPECT_EQ(r.sample(0, 4800 + zeros + 240), 1.0f);

    for (int k = 12; k < 30; ++k) push_dc(r, 1.0f, 480, k * kBlockNs);
    const auto out = pull_all(r);
    // Measures the gap as it is heard, after interpolation. The lowest samples of the two fades
    // count as quiet too and the filter smears the edges, hence the tolerance of 32.
    std::size_t run = 0, longest = 0;
    for (float v : out) {
        run = std::fabs(v) < 0.01f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_NEAR(static_cast<double>(longest), 480.0, 32.0);
}

struct TimingCase {
    // How far the eleventh block's stamp lies from where the ten before it end; positive is late.
    double offset_ms;
    std::uint64_t reinits;
    std::uint64_t gaps;
};

class BlockTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(BlockTiming, GapOrReanchorByError) {
    const auto c = GetParam();
    DriftResampler r;
    ASSERT_EQ(r.init(2, 48000), 0);
    for (int k = 0; k < 10; ++k) push_dc(r, 1.0f, 480, k * kBlockNs);
    push_dc(r, 1.0f, 480, 10 * kBlockNs + std::llround(c.offset_ms * 1e6));
    EXPECT_EQ(r.reinit_count(), c.reinits);
    EXPECT_EQ(r.gap_count(), c.gaps);
    if (c.reinits) {
        // A re-anchor keeps nothing from the old timeline: the buffer holds the new block alone,
        // and its stamp becomes the time origin.
        EXPECT_EQ(r.length(), 480);  // what was buffered is gone
        EXPECT_EQ(r.anchor_time_ns(), 10 * kBlockNs + std::llround(c.offset_ms * 1e6));
    }
}

// 20 ms or more early starts over, and so does a full second late. From 19.9 ms early to 1.9 ms
// late the block is simply appended, and between 2.5 and 999 ms late the hole is filled with
// silence.
INSTANTIATE_TEST_SUITE_P(Errors, BlockTiming,
                         ::testing::Values(TimingCase{-30, 1, 0}, TimingCase{-20, 1, 0}, TimingCase{-19.9, 0, 0},
                                           TimingCase{1.9, 0, 0}, TimingCase{2.5, 0, 1}, TimingCase{999, 0, 1},
                                           TimingCase{1000, 1, 0}));

// A source holding DC 1.0 frames from its start time on.
void fill_source(SoundSource& s, double t) {
    std::vector<float> block(2 * 480, 1.0f);
    for (int k = 0; k < 20; ++k) s.push(block.data(), 480, t + k * 0.01);
}

struct AlignCase {
    // Positive when the source begins later than the time asked for, which calls for silence in
    // front. Negative means the source holds older sound that has to be skipped.
    double start_after_wanted_ms;
    int leading_zeros;
    int dropped;
};

class PullAlignment : public ::testing::TestWithParam<AlignCase> {};

// An offset of 0.5 ms is let through unshifted, so small time errors do not cut the sound. At 5 ms
// the source is moved by 240 frames, either as leading zeros or as dropped frames.
TEST_P(PullAlignment, SilenceOrSkipByDistance) {
    const auto c = GetParam();
    SoundSource s;
    fill_source(s, 5.0);
    const double start = s.start_time();
    const std::size_t held = s.fifo_frames();
    // Filled with -1 so that a frame the pull failed to write would not pass for silence or for
    // the source's 1.0.
    std::vector<float> out(2 * 1024, -1.0f);
    const int got = s.pull(out.data(), 1024, start - c.start_after_wanted_ms / 1000.0);
    EXPECT_EQ(got, 1024 - c.leading_zeros);
    for (int i = 0; i < c.leading_zeros; ++i) ASSERT_EQ(out[2 * i], 0.0f);
    EXPECT_EQ(out[2 * c.leading_zeros], 1.0f);
    // Leading silence is not taken from the FIFO and is not in the returned count. For the 5 ms
    // case 784 frames leave it; for -5 ms it is 240 skipped plus 1024 delivered.
    EXPECT_EQ(s.fifo_frames(), held - c.dropped - got);
}

INSTANTIATE_TEST_SUITE_P(Offsets, PullAlignment,
                         ::testing::Values(AlignCase{0.5, 0, 0}, AlignCase{-0.5, 0, 0}, AlignCase{5.0, 240, 0},
                                           AlignCase{-5.0, 0, 240}));

TEST(SoundSource, EmptySourceGivesSilence) {
    SoundSource s;
    std::vector<float> out(64, 1.0f);
    // A return of 0 still means the whole buffer was written, so a caller can use it without
    // clearing it first.
    EXPECT_EQ(s.pull(out.data(), 32, 1.0), 0);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(SoundSource, OverlongPushKeepsHalfASecond) {
    SoundSource s;
    std::vector<float> block(2 * 72000, 0.25f);
    s.push(block.data(), 72000, 3.0);
    // 71729 frames come out (the interpolator looks 257 samples ahead, and the
    // whole-ns output times put each read a hair before its input sample);
    // the oldest go so that 24000 stay.
    EXPECT_EQ(s.fifo_frames(), 24000u);
    // 333333 ns is the 16-sample delay in whole nanoseconds. Dropping the 71729 - 24000 = 47729
    // oldest frames moves the start on by their length, so the frames that stay keep their true
    // time.
    EXPECT_NEAR(s.start_time(), 3.0 + 333333e-9 + 47729.0 / 48000.0, 1e-9);
}

// Sound the mixer did not take within a second is dropped at the bound, and
// counted: only that, not the sound a pull takes or a reset clears.
TEST(SoundSource, SoundDroppedAtTheBoundIsCounted) {
    SoundSource s;
    std::vector<float> block(2 * 72000, 0.25f);
    s.push(block.data(), 36000, 3.0);
    // Less than a second is waiting, so nothing is cut although more than 24000 frames are held.
    // The cut back to 24000 starts at the upper bound, not at that figure.
    EXPECT_EQ(s.dropped_frames(), 0u);
    s.push(block.data() + 72000, 36000, 3.75);   // 71729 out in all: 47729 of them dropped
    EXPECT_EQ(s.dropped_frames(), 47729u);
    std::vector<float> out(2 * 1024);
    s.pull(out.data(), 1024, s.start_time());
    s.reset();
    // The counter is a running total and survives the reset, unlike the FIFO and the start time.
    EXPECT_EQ(s.dropped_frames(), 47729u);
}

TEST(SoundSource, NonFiniteSamplesBecomeSilence) {
    SoundSource s;
    std::vector<float> block(2 * 480, 0.5f);
    for (int k = 0; k < 10; ++k) {
        if (k == 3) {
            // These are the left and right samples of frame 5. The block is not refilled, so
            // blocks 3 to 9 each carry the bad pair.
            block[10] = std::nanf("");
            block[11] = INFINITY;
        }
        s.push(block.data(), 480, 1.0 + k * 0.01);
    }
    std::vector<float> out(2 * 4096);
    const int got = s.pull(out.data(), 4096, s.start_time());
    // Makes sure the pull reached well past the first bad block at input frame 1440. One NaN left
    // in would spread to each output sample whose taps touch it.
    ASSERT_GT(got, 3000);
    for (int i = 0; i < 2 * got; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

TEST(SoundSource, HugeFiniteSampleLeavesTheLevelWorking) {
    // One finite 3e38 in the capture, then the tone goes on: after the level's
    // gain and limiter the mix must carry the tone again, not stay silent.
    SoundSource s;
    qvaudio::AutoLevel level;
    std::vector<float> block(2 * 480), out(2 * 480);
    double late_power = 0.0;
    for (int k = 0; k < 200; ++k) {
        for (int i = 0; i < 480; ++i)
            block[2 * i] = block[2 * i + 1] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * (480 * k + i) / 48000.0));
        // Close to the largest float, so squaring it or adding to it in float can overflow to
        // infinity. The block is refilled each round, so the spike occurs once.
        if (k == 20) block[100] = 3e38f;
        s.push(block.data(), 480, 1.0 + k * 0.01);
        // Reading stays two blocks behind writing, which leaves the interpolator its look-ahead
        // and gives the pull a full block.
        if (k < 2) continue;
        s.pull(out.data(), 480, 1.0 + (k - 2) * 0.01 + 16.0 / 48000.0);
        level.process(out.data(), 480, 48000);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << k;
        if (k >= 150)
            for (float v : out) late_power += static_cast<double>(v) * v;
    }
    EXPECT_TRUE(std::isfinite(level.envelope));
    // Averages 50 blocks of stereo samples. A sine of amplitude 0.1 has a mean power of 0.005, so
    // the limit leaves room for the level's gain to settle.
    EXPECT_GT(late_power / (2.0 * 480 * 50), 1e-3);   // the tone is back, well above silence
}

TEST(SoundSource, RunningDryCountsOneUnderrunPerEpisode) {
    SoundSource s;
    std::vector<float> block(2 * 480, 0.25f), out(2 * 480);
    const double start = 1.0 + 16.0 / 48000.0;
    EXPECT_EQ(s.pull(out.data(), 480, start), 0);   // nothing yet: not an underrun
    EXPECT_EQ(s.underruns(), 0u);
    for (int k = 0; k < 4; ++k) s.push(block.data(), 480, 1.0 + k * 0.01);
    for (int k = 0; k < 3; ++k) s.pull(out.data(), 480, start + k * 0.01);
    EXPECT_EQ(s.underruns(), 0u);
    // The fourth pull finds part of a block and the next four find nothing. They belong to one
    // stall, so the count goes up by one.
    for (int k = 3; k < 8; ++k) s.pull(out.data(), 480, start + k * 0.01);   // the capture stalls
    EXPECT_EQ(s.underruns(), 1u);                                           // one episode, not five pulls
    // Sound arrives again with stamps that follow on. Blocks 4 to 7 are already too old for the
    // next pull, which skips them by time, and being filled again arms the counter for the next
    // stall.
    for (int k = 4; k < 12; ++k) s.push(block.data(), 480, 1.0 + k * 0.01);
    for (int k = 8; k < 10; ++k) s.pull(out.data(), 480, start + k * 0.01);
    EXPECT_EQ(s.underruns(), 1u);
    for (int k = 10; k < 14; ++k) s.pull(out.data(), 480, start + k * 0.01);   // and again
    EXPECT_EQ(s.underruns(), 2u);
}

TEST(SoundSource, ResetDropsEverything) {
    SoundSource s;
    fill_source(s, 2.0);
    ASSERT_GT(s.fifo_frames(), 0u);
    s.reset();
    EXPECT_EQ(s.fifo_frames(), 0u);
    EXPECT_EQ(s.start_time(), 0.0);
    // The new stamps lie 7 s after the old ones, far beyond the 1 s at which a running resampler
    // re-anchors. The count stays 0 because the reset had already forgotten the old timeline.
    fill_source(s, 9.0);  // re-anchors on the new clock without a re-init
    EXPECT_EQ(s.resampler_reinits(), 0u);
    EXPECT_NEAR(s.start_time(), 9.0 + 16.0 / 48000.0, 1e-9);
}

TEST(Mixer, SumsSourcesAndReportsTheLargestCount) {
    SoundSource a, b;
    std::vector<float> block(2 * 480, 0.25f);
    for (int k = 0; k < 20; ++k) a.push(block.data(), 480, 1.0 + k * 0.01);
    for (float& v : block) v = 0.5f;
    for (int k = 0; k < 2; ++k) b.push(block.data(), 480, 1.0 + k * 0.01);
    qvaudio::Mixer m;
    m.add(&a);
    m.add(&b);
    const double t = a.start_time();
    // Both sources begin at the same time, but b holds two blocks less the look-ahead, fewer than
    // the 1024 frames asked for. The sum is therefore 0.25 + 0.5 up to frame bheld - 1 and a's
    // 0.25 after it.
    const int bheld = static_cast<int>(b.fifo_frames());
    std::vector<float> out(2 * 1024);
    EXPECT_EQ(m.mix(out.data(), 1024, t), 1024);
    EXPECT_FLOAT_EQ(out[0], 0.75f);
    EXPECT_FLOAT_EQ(out[2 * (bheld - 1) + 1], 0.75f);
    EXPECT_FLOAT_EQ(out[2 * bheld], 0.25f);  // b ran out
    m.remove(&a);
    // The remaining source is empty, so the count is 0, and the output is overwritten with silence
    // and does not keep the previous mix.
    EXPECT_EQ(m.mix(out.data(), 1024, t + 1024 / 48000.0), 0);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(Mixer, LargestBufferedIsTheFullestSource) {
    qvaudio::Mixer m;
    EXPECT_EQ(m.largest_buffered(), 0u);   // no sources
    SoundSource a, b;
    std::vector<float> block(2 * 480, 0.1f);
    for (int k = 0; k < 3; ++k) a.push(block.data(), 480, 1.0 + k * 0.01);
    for (int k = 0; k < 12; ++k) b.push(block.data(), 480, 1.0 + k * 0.01);
    m.add(&a);
    m.add(&b);
    ASSERT_GT(b.fifo_frames(), a.fifo_frames());
    // The result is the fullest source's own count, not the sum over the sources.
    EXPECT_EQ(m.largest_buffered(), b.fifo_frames());
    // Pulling b down below a makes a the fullest.
    const int drain = static_cast<int>(b.fifo_frames()) - 10;
    std::vector<float> out(2 * static_cast<std::size_t>(drain));
    b.pull(out.data(), drain, b.start_time());
    EXPECT_EQ(m.largest_buffered(), a.fifo_frames());
    m.remove(&a);
    EXPECT_EQ(m.largest_buffered(), b.fifo_frames());
}

}  // namespace
