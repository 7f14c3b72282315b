// Clock drift and jitter absorbed by the resampler inside a SoundSource.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <numbers>

#include "tests/audio/drift_harness.h"

namespace {

using qvaudio_test::DriftCase;

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, AbsorbedWithoutGapsOrReinit) {
    const DriftCase c = GetParam();
    const auto r = qvaudio_test::run_drift(c);
    EXPECT_EQ(r.reinits, 0u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_EQ(r.short_pulls, 0);
    EXPECT_EQ(r.zero_samples, 0);
    EXPECT_LT(r.max_fifo, 4800u);  // under 0.1 s

    // The map trails the capture clock by blocktime * drift / 0.02.
    const double eps = c.ppm * 1e-6;
    const double expected_ns = -0.5e9 * eps / (1.0 + eps);
    EXPECT_NEAR(r.mean_error_ns, expected_ns, 10000.0);
    EXPECT_LT(r.max_abs_error_ns, 500000.0 + c.jitter_us * 1000.0);

    const double w = 2.0 * std::numbers::pi * c.hz * (1.0 + eps) / 48000.0;
    const auto fit = qvaudio_test::fit_sine(r.tail, w);
    EXPECT_NEAR(20.0 * std::log10(fit.amplitude / 0.5), 0.0, 0.05);
    // Jitter moves the map by about 0.1 of its rms from block to block; that
    // phase noise, not the interpolation, bounds the SNR then.
    if (c.jitter_us == 0) {
        EXPECT_GE(fit.snr_db, 60.0);
    }
    RecordProperty("snr_db", std::to_string(fit.snr_db));
    if (c.ppm != 0) {
        const auto plain = qvaudio_test::fit_sine(r.tail, 2.0 * std::numbers::pi * c.hz / 48000.0);
        EXPECT_LT(plain.snr_db, fit.snr_db - 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, Drift,
                         ::testing::Values(DriftCase{-300, 0, 20}, DriftCase{0, 0, 20}, DriftCase{300, 0, 20},
                                           DriftCase{-300, 300, 20}, DriftCase{300, 300, 20}));

}  // namespace

namespace {

// A tone through a drifting clock: the map must bend smoothly, so the output
// is the tone and little else, high in the band too.
struct SnrCase {
    double hz, ppm, jitter_us, min_snr_db;
};

class DriftSnr : public ::testing::TestWithParam<SnrCase> {};

TEST_P(DriftSnr, ToneStaysClean) {
    const SnrCase c = GetParam();
    qvaudio_test::DriftCase d{c.ppm, c.jitter_us, 12};
    d.hz = c.hz;
    const auto r = qvaudio_test::run_drift(d);
    ASSERT_EQ(r.gaps, 0u);
    const double w = 2.0 * std::numbers::pi * c.hz * (1.0 + c.ppm * 1e-6) / 48000.0;
    const double snr = qvaudio_test::windowed_snr_db(r.tail, w, 960);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, c.min_snr_db) << c.hz << " Hz, " << c.ppm << " ppm, jitter " << c.jitter_us << " us";
}

INSTANTIATE_TEST_SUITE_P(Tones, DriftSnr,
                         ::testing::Values(SnrCase{1000, 300, 0, 80}, SnrCase{1000, -300, 0, 80},
                                           SnrCase{10000, 300, 0, 80}, SnrCase{10000, -300, 0, 80},
                                           // Jittered stamps move the 2 % loop itself; that
                                           // wander, not the map's shape, bounds these.
                                           SnrCase{1000, 300, 20, 56}, SnrCase{10000, -300, 20, 36}));

}  // namespace
