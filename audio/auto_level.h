#pragma once
// The game mix's loudness follower: a gate, a slow gain toward a target
// level and a peak limiter at 0.891, plus the meter sums.
#include <cstdint>
#include <string>

namespace qvaudio {

class AutoLevel {
public:
    bool on = true;
    float target_db = -18.0f;
    float max_gain_db = 45.0f;
    float gate_threshold_db = -85.0f;
    float gate = 0.0f;            // 0 closed .. 1 open
    std::int64_t hold = 0;        // samples the gate stays open after sound
    float peak_db = -120.0f;      // input peak since the last report
    double smoothed_power = 0.0;
    bool smoothing = false;
    float gain_db = 0.0f;
    float envelope = 0.0f;
    float level_db = -120.0f;
    float limiter_max_db = 0.0f;  // largest reduction since the last report
    double meter_sum = 0.0;
    std::uint64_t meter_count = 0;

    // count interleaved stereo frames, changed in place; nothing when off.
    void process(float* frames, int count, int rate);
    // Mean power in dB since the last call, -999 when nothing was measured.
    double take_db();
    // The once-a-second line; resets the input peak and the largest reduction.
    std::string report_line();
    // For callers that meter the frames themselves while the level is off.
    void add_to_meter(const float* frames, int count);
};

}  // namespace qvaudio
