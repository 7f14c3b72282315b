#pragma once
// Adds the microphone to a stereo mix with a gain ramp and a peak limiter
// that keeps the sum within 0.891 (about -1 dBFS).
namespace qvaudio {

struct MicLimiter {
    bool started = false;     // the previous gain is set by the first call
    float previous_gain = 0;  // gain at the end of the previous block
    float limiter_gain = 1;
};

constexpr float kPeakCeiling = 0.891f;

// mix: count stereo frames, changed in place; mic: count mono samples (may
// be null). Returns the number of frames the limiter reduced.
int mix_gain_limited(MicLimiter& state, float* mix, const float* mic, int count, float gain, int rate);

}  // namespace qvaudio
