/*
 * Levels stereo blocks in place: process measures a block's power, steers the gate and the gain
 * from it, then applies both and a peak limiter frame by frame. Gate, gain, smoothed power and
 * envelope carry over between calls, so the blocks of one stream must come in order. The meter
 * sums, emptied by take_db, and the peaks, reset by report_line, are separate, so each can be read
 * at its own pace. Nothing here locks.
 */
#include "audio/auto_level.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/mic_limiter.h"

namespace qvaudio {

void AutoLevel::add_to_meter(const float* frames, int count) {
    if (count <= 0) return;
    double sum = 0.0;
    for (int i = 0; i < 2 * count; ++i) sum += static_cast<double>(frames[i]) * frames[i];
    meter_sum += sum;
    meter_count += 2 * static_cast<std::uint64_t>(count);
}

void AutoLevel::process(float* frames, int count, int rate) {
    if (!on || count <= 0 || rate <= 0) return;
    double sum = 0.0;
    for (int i = 0; i < 2 * count; ++i) sum += static_cast<double>(frames[i]) * frames[i];
    meter_sum += sum;
    meter_count += 2 * static_cast<std::uint64_t>(count);
    // A frame has two samples: a constant 0.1 in both channels gives a power of 0.01, which is -20
    // dB.
    const double mean_square = sum / (2.0 * count);
    const double block_db = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -120.0;
    const double duration = static_cast<double>(count) / rate;

    const bool above = block_db > gate_threshold_db;
    if (above) {
        // Only blocks above the threshold feed the average (time constant 3 s), so a pause does
        // not pull the level down and the gain up.
        if (smoothing) {
            smoothed_power += (mean_square - smoothed_power) * (1.0 - std::exp(-duration / 3.0));
        } else {
            // The first loud block seeds the average; climbing from zero it would read far too low
            // and call for too much gain.
            smoothed_power = mean_square;
            smoothing = true;
        }
        // 0.3 s in frames, 14400 at 48 kHz.
        hold = static_cast<std::int64_t>(rate) * 3 / 10;
    } else {
        hold = std::max<std::int64_t>(hold - count, 0);
    }

    level_db = smoothing && smoothed_power > 0.0 ? static_cast<float>(10.0 * std::log10(smoothed_power)) : -120.0f;
    if (smoothing) {
        // At a level of -30 dB and a target of -18 dB the wanted gain is 12 dB, reached from 0 in
        // 4 s at 3 dB per second; falling is four times as fast. A level above the target asks for
        // 0, not for a cut.
        const double desired = std::min(std::max(static_cast<double>(target_db) - level_db, 0.0), static_cast<double>(max_gain_db));
        const double up = 3.0 * duration, down = 12.0 * duration;
        const double delta = std::clamp(desired - gain_db, -down, up);
        gain_db = static_cast<float>(gain_db + delta);
    }
    const float linear_gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));

    const float gate_target = (above || hold > 0) ? 1.0f : 0.0f;
    // The gate opens with a time constant of 5 ms and closes with 200 ms.
    const float gate_coef = static_cast<float>(gate_target > gate ? std::exp(-1.0 / (rate * 0.005)) : std::exp(-1.0 / (rate * 0.2)));
    const float release = static_cast<float>(std::exp(-1.0 / (rate * 0.1)));

    float in_peak = 0.0f;
    float smallest_limit = 1.0f;
    for (int i = 0; i < count; ++i) {
        float& l = frames[2 * i];
        float& r = frames[2 * i + 1];
        gate = gate_target + (gate - gate_target) * gate_coef;
        in_peak = std::max({in_peak, std::fabs(l), std::fabs(r)});
        const float g = gate * linear_gain;
        l *= g;
        r *= g;
        const float p = std::max(std::fabs(l), std::fabs(r));
        // The envelope jumps to a higher peak at once, so the limit already covers the frame that
        // raised it, then decays over about 100 ms.
        envelope = p > envelope ? p : (1.0f - release) * p + release * envelope;
        const float lim = envelope > kPeakCeiling ? kPeakCeiling / envelope : 1.0f;
        smallest_limit = std::min(smallest_limit, lim);
        l = std::clamp(l * lim, -kPeakCeiling, kPeakCeiling);
        r = std::clamp(r * lim, -kPeakCeiling, kPeakCeiling);
    }
    peak_db = std::max(peak_db, static_cast<float>(20.0 * std::log10(std::max(in_peak, 1e-6f))));
    if (smallest_limit < 1.0f) limiter_max_db = std::max(limiter_max_db, static_cast<float>(-20.0 * std::log10(smallest_limit)));
}

std::string AutoLevel::report_line() {
    char line[160];
    std::snprintf(line, sizeof line, "        auto-level: game level %6.1f dB (peak %6.1f)  gain %+5.1f dB  gate %s  limiter max %.1f dB\n",
                  static_cast<double>(level_db), static_cast<double>(peak_db), static_cast<double>(gain_db), gate > 0.5f ? "open" : "closed",
                  static_cast<double>(limiter_max_db));
    peak_db = -120.0f;
    limiter_max_db = 0.0f;
    return line;
}

double AutoLevel::take_db() {
    // -999 is kept for "nothing measured"; measured silence gives -120 through the floor below.
    if (meter_count == 0) return -999.0;
    const double db = 10.0 * std::log10(std::max(meter_sum / static_cast<double>(meter_count), 1e-12));
    meter_sum = 0.0;
    meter_count = 0;
    return db;
}

}  // namespace qvaudio
