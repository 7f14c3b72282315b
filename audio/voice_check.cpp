/*
 * Decides whether the microphone's sound is also present in the game's sound, delayed by 0 to 200
 * ms. The feeds file samples and per-millisecond energy into rings addressed by absolute time, so
 * equal indices in both streams mean the same moment. evaluate() correlates the loudness
 * envelopes, tests a hit again on the raw waveform and steadies the verdict over several runs
 * before publishing it. Nothing here takes a lock, so feeds and evaluations must not overlap.
 */
#include "audio/voice_check.h"

#include <algorithm>
#include <cmath>

namespace qvaudio {
namespace {

// The window is the 3000 ms compared plus the 200 ms of lag, so game_env_[j + k] stays inside it:
// 200 + 2999 = 3199.
constexpr int kWindowMs = 3200;
constexpr int kCorrLen = 3000;
constexpr int kMaxLagMs = 200;
constexpr int kLoudMs = 500;
// At 48 kHz, 24000 samples are the half second of kLoudMs, and 96 samples are 2 ms.
constexpr std::int64_t kWaveSamples = 24000;
constexpr std::int64_t kWaveSlack = 96;

// Masking works as a modulo only while the ring sizes are powers of two.
std::int64_t ms_slot(std::int64_t ms) { return ms & (VoiceCheck::kMsRing - 1); }
std::int64_t sample_slot(std::int64_t s) { return s & (VoiceCheck::kSampleRing - 1); }

}  // namespace

VoiceCheck::VoiceCheck() {
    for (Stream* s : {&mic_, &game_}) {
        s->energy = std::make_unique<float[]>(kMsRing);
        s->counts = std::make_unique<std::int32_t[]>(kMsRing);
        s->samples = std::make_unique<float[]>(kSampleRing);
    }
    mic_env_.resize(kWindowMs);
    game_env_.resize(kWindowMs);
    mic_seg_.resize(kWaveSamples);
    game_seg_.resize(kWaveSamples + 2 * kWaveSlack + 1);
}

void VoiceCheck::feed_game(double time, const float* stereo, int count) { feed(game_, time, stereo, count, 2); }

void VoiceCheck::feed_mic(double time, const float* mono, int count) { feed(mic_, time, mono, count, 1); }

void VoiceCheck::feed(Stream& s, double time, const float* data, int count, int stride) {
    if (!data || count <= 0 || !(time > 0.0)) return;
    if (s.first_ms < 0) s.first_ms = static_cast<std::int64_t>(std::floor(time * 1000.0));
    const std::int64_t base = std::llround(time * 48000.0);
    for (int i = 0; i < count; ++i) {
        const float v = stride == 2 ? (data[2 * i] + data[2 * i + 1]) / 2.0f : data[i];
        const std::int64_t idx = base + i;
        const std::int64_t ms = static_cast<std::int64_t>(std::floor((i / 48000.0 + time) * 1000.0));

        bool store = true;
        // A jump ahead clears the skipped slots, which may still hold values from one ring length
        // ago: after sample 1000, sample 1480 zeroes 1001 to 1479. The loop is capped at one ring,
        // and samples older than the ring are refused, as their slots belong to newer ones.
        if (idx > s.last_sample) {
            const std::int64_t from = std::max(s.last_sample + 1, idx - (kSampleRing - 1));
            for (std::int64_t k = from; k < idx; ++k) s.samples[sample_slot(k)] = 0.0f;
            s.last_sample = idx;
        } else if (s.last_sample - idx >= kSampleRing) {
            store = false;
        }
        if (store) s.samples[sample_slot(idx)] = v;

        bool skip = false;
        if (ms > s.last_ms) {
            const std::int64_t from = std::max(s.last_ms + 1, ms - (kMsRing - 1));
            // Unlike the sample loop, this one clears `ms` itself, since energy and counts are
            // added to and not overwritten.
            for (std::int64_t k = from; k <= ms; ++k) {
                s.energy[ms_slot(k)] = 0.0f;
                s.counts[ms_slot(k)] = 0;
            }
            s.last_ms = ms;
        } else if (s.last_ms - ms >= kMsRing) {
            skip = true;
        }
        if (!skip) {
            s.energy[ms_slot(ms)] += v * v;
            s.counts[ms_slot(ms)] += 1;
        }
    }
}

double VoiceCheck::coverage(const Stream& s, std::int64_t start, int length) {
    int covered = 0;
    for (int k = 0; k < length; ++k)
        if (s.counts[ms_slot(start + k)] > 0) ++covered;
    return static_cast<double>(covered) / length;
}

void VoiceCheck::envelope(const Stream& s, std::int64_t start, int length, std::vector<double>& out) {
    // Prefix sums over the window make each 11-ms value two look-ups.
    std::vector<double> e(static_cast<std::size_t>(length) + 1, 0.0), c(static_cast<std::size_t>(length) + 1, 0.0);
    for (int k = 0; k < length; ++k) {
        e[k + 1] = e[k] + s.energy[ms_slot(start + k)];
        c[k + 1] = c[k] + s.counts[ms_slot(start + k)];
    }
    for (int k = 0; k < length; ++k) {
        // Root mean square over the 11 ms around k, fewer at the edges: k = 0 uses 0 to 5.
        // Milliseconds without samples add to neither sum.
        const int lo = std::max(0, k - 5), hi = std::min(length - 1, k + 5);
        const double es = e[hi + 1] - e[lo], cs = c[hi + 1] - c[lo];
        out[k] = cs > 0.0 ? std::sqrt(std::max(es, 0.0) / cs) : 0.0;
    }
}

void VoiceCheck::waveform_check(std::int64_t start_ms, VoiceCheckResult& r) {
    // The loudest half second of the mic envelope.
    double window = 0.0;
    for (int k = 0; k < kLoudMs; ++k) window += mic_env_[k] * mic_env_[k];
    double best_window = window;
    int pos = 0;
    for (int k = 1; k + kLoudMs <= kCorrLen; ++k) {
        window += mic_env_[k + kLoudMs - 1] * mic_env_[k + kLoudMs - 1] - mic_env_[k - 1] * mic_env_[k - 1];
        if (window > best_window) {
            best_window = window;
            pos = k;
        }
    }
    const std::int64_t g = (start_ms + pos) * 48;
    const std::int64_t lag = r.lag_ms;
    // The search covers 2 ms either side of the envelope lag, but never starts below 0: a lag of
    // 30 ms gives 1344 to 1536 samples.
    const std::int64_t k_lo = lag < 2 ? 0 : 48 * lag - kWaveSlack;
    const std::int64_t k_hi = 48 * lag + kWaveSlack;
    // The first two tests make sure the oldest samples needed are still in the rings, the next two
    // that the newest have arrived. Returning here leaves the envelope verdict as it is, without a
    // waveform result.
    if (mic_.last_sample - g >= kSampleRing - 1) return;
    if (game_.last_sample - (g + k_lo) >= kSampleRing - 1) return;
    if (mic_.last_sample < g + kWaveSamples - 1) return;
    if (game_.last_sample < g + 48 * lag + kWaveSamples + kWaveSlack - 1) return;

    double mic_energy = 0.0;
    for (std::int64_t n = 0; n < kWaveSamples; ++n) {
        mic_seg_[n] = mic_.samples[sample_slot(g + n)];
        mic_energy += static_cast<double>(mic_seg_[n]) * mic_seg_[n];
    }
    if (mic_energy <= 1e-12) return;
    const std::int64_t span = k_hi - k_lo + kWaveSamples;
    for (std::int64_t n = 0; n < span; ++n) game_seg_[n] = game_.samples[sample_slot(g + k_lo + n)];

    double game_energy = 0.0;
    for (std::int64_t n = 0; n < kWaveSamples; ++n) game_energy += static_cast<double>(game_seg_[n]) * game_seg_[n];
    double best = 0.0;
    std::int64_t best_k = -1;
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
        const float* gs = game_seg_.data() + (k - k_lo);
        if (k > k_lo) {
            const double out = gs[-1], in = gs[kWaveSamples - 1];
            // This must run before the skip of silent candidates, or the running energy would miss
            // a step.
            game_energy += in * in - out * out;
        }
        if (game_energy <= 1e-12) continue;
        double dot = 0.0;
        for (std::int64_t n = 0; n < kWaveSamples; ++n) dot += static_cast<double>(mic_seg_[n]) * gs[n];
        // The absolute value lets a phase-inverted copy match as well.
        const double c = std::fabs(dot) / std::sqrt(game_energy * mic_energy);
        if (best_k < 0 || c > best) {
            best = c;
            best_k = k;
        }
    }
    if (best_k < 0) return;
    r.waveform_corr = best;
    if (best >= 0.3) {
        r.strong = true;
        r.waveform_lag_ms = static_cast<double>(best_k) / 48.0;
    }
}

VoiceCheckResult VoiceCheck::evaluate() {
    bool have = false;
    VoiceCheckResult r;
    do {
        if (mic_.last_ms < 0 || game_.last_ms < 0) break;
        // Staying 150 ms behind the slower stream leaves room for late packets.
        const std::int64_t end = std::min(mic_.last_ms, game_.last_ms) - 150;
        const std::int64_t start = end - kWindowMs;
        if (start < mic_.first_ms || start < game_.first_ms) break;
        if (last_end_ >= 0 && end < last_end_ + 500) break;
        if (std::max(mic_.last_ms, game_.last_ms) - start >= kMsRing - 1) break;
        // Set before the coverage and level tests, so a window refused there also waits 500 ms for
        // the next try.
        last_end_ = end;
        if (coverage(mic_, start, kWindowMs) < 0.9 || coverage(game_, start, kWindowMs) < 0.9) break;
        envelope(mic_, start, kWindowMs, mic_env_);
        envelope(game_, start, kWindowMs, game_env_);

        double mean = 0.0;
        for (int k = 0; k < kCorrLen; ++k) mean += mic_env_[k];
        mean /= kCorrLen;
        double var = 0.0;
        for (int k = 0; k < kCorrLen; ++k) var += (mic_env_[k] - mean) * (mic_env_[k] - mean);
        var /= kCorrLen;
        // Too quiet or too even a signal has no shape to compare: a mean of 0.02 needs a standard
        // deviation of at least 0.005.
        if (mean < 0.004 || var < (0.25 * mean) * (0.25 * mean)) break;

        double best = 0.0;
        int best_lag = -1;
        for (int j = 0; j <= kMaxLagMs; ++j) {
            double gm = 0.0;
            for (int k = 0; k < kCorrLen; ++k) gm += game_env_[j + k];
            gm /= kCorrLen;
            double gv = 0.0, cov = 0.0;
            for (int k = 0; k < kCorrLen; ++k) {
                const double dg = game_env_[j + k] - gm;
                gv += dg * dg;
                cov += (mic_env_[k] - mean) * dg;
            }
            if (gv / kCorrLen <= 1e-14) continue;
            // gv is a sum and var a mean, so var is multiplied by kCorrLen to make c the Pearson
            // correlation, from -1 to 1.
            const double c = cov / std::sqrt(gv * var * kCorrLen);
            if (best_lag < 0 || c > best) {
                best = c;
                best_lag = j;
            }
        }
        r.envelope_corr = best_lag < 0 ? 0.0 : best;
        r.lag_ms = best_lag < 0 ? 0 : best_lag;
        r.verdict = r.envelope_corr >= 0.5 ? 2 : 1;
        if (r.verdict == 2) waveform_check(start, r);
        have = true;
    } while (false);

    if (!have) {
        // Calls turned away by the 500 ms spacing count here as well; the tenth in a row without a
        // new result clears the published one.
        if (++run_none_ > 9) {
            published_ = VoiceCheckResult{};
            run_in_ = run_not_in_ = 0;
        }
        return published_;
    }
    run_none_ = 0;
    // A hit needs two runs to be published and a miss three, except that a miss replaces an empty
    // result at once. With a hit published, the sequence miss, miss, hit, miss changes nothing, as
    // the hit restarts the miss count.
    if (r.verdict == 2) {
        run_not_in_ = 0;
        if (++run_in_ >= 2) {
            published_ = r;
        } else if (published_.verdict != 2) {
            // A first hit already shows its correlation and lag, while the verdict waits for the
            // second.
            published_.envelope_corr = r.envelope_corr;
            published_.lag_ms = r.lag_ms;
        }
    } else {
        run_in_ = 0;
        if (++run_not_in_ >= 3 || published_.verdict == 0) published_ = r;
    }
    return published_;
}

}  // namespace qvaudio
