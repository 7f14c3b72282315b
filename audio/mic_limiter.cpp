/*
 * Adds mono microphone samples to both channels of a stereo block, ramping linearly from the last
 * block's gain to the new one, then pulls down frames whose peak passes the ceiling. MicLimiter
 * carries the ramp end and the limiter gain from block to block, so each stream needs its own,
 * with blocks passed in order.
 */
#include "audio/mic_limiter.h"

#include <algorithm>
#include <cmath>

namespace qvaudio {

int mix_gain_limited(MicLimiter& state, float* mix, const float* mic, int count, float gain, int rate) {
    if (std::isnan(gain) || gain < 0.0f) gain = 0.0f;
    if (count <= 0) return 0;
    if (!state.started) {
        state.started = true;
        state.previous_gain = gain;
    }
    if (!mic || (gain == 0.0f && state.previous_gain == 0.0f)) {
        state.previous_gain = gain;
        return 0;
    }
    const float step = (gain - state.previous_gain) / static_cast<float>(count);
    const double r_rate = rate < 1 ? 48000.0 : static_cast<double>(rate);
    const float r = static_cast<float>(std::exp(-1.0 / (r_rate * 0.05)));
    float g = state.limiter_gain;
    int limited = 0;
    for (int i = 0; i < count; ++i) {
        float m = mic[i];
        if (std::isnan(m)) m = 0.0f;
        const float add = m * (state.previous_gain + static_cast<float>(i + 1) * step);
        float& l = mix[2 * i];
        float& rr = mix[2 * i + 1];
        l += add;
        rr += add;
        const float peak = std::max(std::fabs(l), std::fabs(rr));
        float needed = peak > kPeakCeiling ? kPeakCeiling / peak : 1.0f;
        // The gain drops at once for a loud frame but recovers with a 50 ms time constant, 2400
        // frames at 48 kHz: a peak of 1.782 gives 0.5 immediately.
        if (needed >= g) needed = needed + (g - needed) * r;
        g = needed;
        if (g < 0.99999f) {
            l *= g;
            rr *= g;
            ++limited;
        }
        l = std::clamp(l, -kPeakCeiling, kPeakCeiling);
        rr = std::clamp(rr, -kPeakCeiling, kPeakCeiling);
    }
    state.previous_gain = gain;
    state.limiter_gain = g;
    return limited;
}

}  // namespace qvaudio
