#pragma once
// Drives a SoundSource like a capture thread and the sender's audio step do:
// 480-frame capture blocks stamped by a clock running ppm fast or slow (with
// optional jitter), pulled in 1024-frame blocks on the exact 48 kHz schedule
// 60 ms behind "now". Collects what the checks need.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/sound_source.h"

namespace qvaudio_test {

struct DriftCase {
    double ppm;
    double jitter_us;  // uniform in +-jitter_us
    double seconds;
    double hz = 100.0;
    double settle_s = 5.0;
    double fit_s = 2.0;  // the last fit_s seconds are fitted
};

struct SineFit {
    double snr_db = 0.0;
    double amplitude = 0.0;
};

// Least-squares fit of a*cos + b*sin + c at w radians per sample.
inline SineFit fit_sine(const std::vector<float>& x, double w) {
    double m[3][3] = {}, v[3] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double b[3] = {std::cos(w * n), std::sin(w * n), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += b[i] * x[n];
            for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
        }
    }
    // Gaussian elimination on the 3x3 normal equations.
    for (int i = 0; i < 3; ++i) {
        for (int r = i + 1; r < 3; ++r) {
            const double f = m[r][i] / m[i][i];
            for (int c = i; c < 3; ++c) m[r][c] -= f * m[i][c];
            v[r] -= f * v[i];
        }
    }
    double coef[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int c = i + 1; c < 3; ++c) s -= m[i][c] * coef[c];
        coef[i] = s / m[i][i];
    }
    double sig = 0.0, err = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double y = coef[0] * std::cos(w * n) + coef[1] * std::sin(w * n) + coef[2];
        sig += y * y;
        err += (x[n] - y) * (x[n] - y);
    }
    return {10.0 * std::log10(sig / std::max(err, 1e-30)), std::hypot(coef[0], coef[1])};
}

// The tone's SNR in windows of `window` samples, each fitted on its own:
// a slow wander of the map (inaudible) does not count, what it does within
// a few milliseconds does. The power-weighted mean over the windows.
inline double windowed_snr_db(const std::vector<float>& x, double w, std::size_t window) {
    double sig = 0.0, err = 0.0;
    for (std::size_t at = 0; at + window <= x.size(); at += window) {
        const std::vector<float> part(x.begin() + static_cast<std::ptrdiff_t>(at),
                                      x.begin() + static_cast<std::ptrdiff_t>(at + window));
        const SineFit f = fit_sine(part, w);   // its own phase and amplitude
        const double p = f.amplitude * f.amplitude / 2.0;
        sig += p;
        err += p / std::pow(10.0, f.snr_db / 10.0);
    }
    return 10.0 * std::log10(sig / std::max(err, 1e-30));
}

struct DriftResult {
    std::uint64_t reinits = 0;
    std::uint64_t gaps = 0;
    std::size_t max_fifo = 0;
    int short_pulls = 0;     // pulls after the first full one that came back short
    int zero_samples = 0;    // exact zeros after the first full pull
    double mean_error_ns = 0.0;  // timing error of the blocks after the settle
    double max_abs_error_ns = 0.0;
    std::vector<float> tail;  // left channel of the last fit_s seconds
};

inline DriftResult run_drift(const DriftCase& c) {
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 480, kPull = 1024;
    const double eps = c.ppm * 1e-6;
    const double t0 = 10.0;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> jitter(-c.jitter_us * 1e-6, c.jitter_us * 1e-6);

    qvaudio::SoundSource src;
    DriftResult r;
    std::vector<float> block(2 * kBlock), out(2 * kPull);
    const auto blocks = static_cast<std::int64_t>(c.seconds * kRate / kBlock);
    const auto fit_start = static_cast<std::int64_t>((c.seconds - c.fit_s) * kRate);
    std::int64_t pulls = 0;
    bool full_seen = false;
    double err_sum = 0.0;
    std::int64_t err_n = 0;
    for (std::int64_t k = 0; k < blocks; ++k) {
        const double t_true = t0 + static_cast<double>(k * kBlock) / (kRate * (1.0 + eps));
        const double arrival = t_true + kBlock / (kRate * (1.0 + eps));
        // The sender's step: every block whose end is 60 ms behind now.
        for (;;) {
            const double tp = t0 + static_cast<double>(pulls * kPull) / kRate;
            if (tp + kPull / kRate + 0.06 > arrival) break;
            const int got = src.pull(out.data(), kPull, tp);
            if (got == kPull) full_seen = true;
            if (full_seen) {
                if (got < kPull) ++r.short_pulls;
                for (int i = 0; i < kPull; ++i)
                    if (out[2 * i] == 0.0f) ++r.zero_samples;
            }
            const std::int64_t first = pulls * kPull;
            for (int i = 0; i < kPull; ++i)
                if (first + i >= fit_start) r.tail.push_back(out[2 * i]);
            ++pulls;
        }
        for (int i = 0; i < kBlock; ++i) {
            const double n = static_cast<double>(k * kBlock + i);
            const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * c.hz * n / kRate));
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        src.push(block.data(), kBlock, t_true + (c.jitter_us > 0 ? jitter(rng) : 0.0));
        r.max_fifo = std::max(r.max_fifo, src.fifo_frames());
        if (t_true - t0 > c.settle_s) {
            const double e = src.resampler_error_ns();
            err_sum += e;
            ++err_n;
            r.max_abs_error_ns = std::max(r.max_abs_error_ns, std::fabs(e));
        }
    }
    r.reinits = src.resampler_reinits();
    r.gaps = src.resampler_gaps();
    r.mean_error_ns = err_n ? err_sum / static_cast<double>(err_n) : 0.0;
    return r;
}

}  // namespace qvaudio_test
