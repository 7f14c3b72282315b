#pragma once
// Tells whether the microphone's voice comes back, delayed, in the game mix:
// per-millisecond loudness envelopes are correlated over a lag search, and a
// match is confirmed on the waveforms. Used from one thread only.
#include <cstdint>
#include <memory>
#include <vector>

namespace qvaudio {

struct VoiceCheckResult {
    std::int32_t verdict = 0;  // 0 unknown, 1 not in the game mix, 2 in it
    double envelope_corr = 0.0;
    std::int32_t lag_ms = -1;
    bool strong = false;       // the waveforms match too
    double waveform_corr = 0.0;
    double waveform_lag_ms = -1.0;
};

class VoiceCheck {
public:
    static constexpr std::int64_t kMsRing = 4096;
    static constexpr std::int64_t kSampleRing = 262144;

    VoiceCheck();

    void feed_game(double time, const float* stereo, int count);
    void feed_mic(double time, const float* mono, int count);
    VoiceCheckResult evaluate();

private:
    struct Stream {
        std::unique_ptr<float[]> energy;
        std::unique_ptr<std::int32_t[]> counts;
        std::unique_ptr<float[]> samples;
        std::int64_t last_ms = -1;
        std::int64_t first_ms = -1;
        std::int64_t last_sample = -1;
    };
    void feed(Stream& s, double time, const float* data, int count, int stride);
    static double coverage(const Stream& s, std::int64_t start, int length);
    static void envelope(const Stream& s, std::int64_t start, int length, std::vector<double>& out);
    // Fills the waveform members of r; false when the rings cannot serve it.
    void waveform_check(std::int64_t start_ms, VoiceCheckResult& r);

    Stream mic_, game_;
    std::int64_t last_end_ = -1;
    int run_in_ = 0, run_not_in_ = 0, run_none_ = 0;
    VoiceCheckResult published_;
    std::vector<double> mic_env_, game_env_;
    std::vector<float> mic_seg_, game_seg_;
};

}  // namespace qvaudio
