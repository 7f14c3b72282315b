#pragma once
// One capture's sound as the mixer sees it: 48 kHz interleaved stereo frames
// on the local clock, with the time of the first frame held. A capture
// thread pushes time-stamped packets; the mixer pulls at exact media times.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/drift_resampler.h"

namespace qvaudio {

// How a capture's packets reached its source, the longest of each since the
// last look (seconds): how long after its last sample was due a packet was
// handed over, how much of that went to taking it from the device (from the
// capture thread's wake on) and to the hand-over itself (which waits while
// the mixer pulls); the rest is the thread waking late.
struct DeliveryTimes {
    double late = 0.0;
    double fetch = 0.0;
    double hand_over = 0.0;
};

class SoundSource {
public:
    static constexpr int kRate = 48000;
    static constexpr std::size_t kMaxFrames = 48000;   // bound after a push
    static constexpr std::size_t kKeepFrames = 24000;  // what stays when the bound is passed
    // Float capture may run past full scale; far beyond it a value is a fault
    // of the source, which the level's gain would turn into Inf.
    static constexpr float kSampleBound = 16.0f;

    // Interleaved stereo frames captured at `time` (seconds, local clock).
    // Samples that are not finite are taken as silence; the rest are held
    // within +-kSampleBound.
    void push(const float* frames, int count, double time);
    // n frames into out at media time t; see the mixer. Returns frames copied.
    int pull(float* out, int n, double t);
    // Drops the buffered sound and starts the resampler afresh.
    void reset();

    // Frames held (the main loop's "ring" value).
    std::size_t fifo_frames();
    double start_time();
    // Counters of the resampler inside, for checks.
    std::uint64_t resampler_reinits();
    std::uint64_t resampler_gaps();
    double resampler_error_ns();
    // Times the source ran dry while it was delivering: a pull had to be
    // filled with silence after the sound stopped arriving in time.
    std::uint64_t underruns();
    // Frames dropped at the bound after a push: sound the mixer did not take
    // within a second (the sending loop was held up that long). Kept across resets.
    std::uint64_t dropped_frames();

    // The capture thread's times for one packet; kept as the longest of each.
    void note_delivery(const DeliveryTimes& t);
    // The longest times since the last call, which starts them again.
    DeliveryTimes take_delivery_times();

protected:
    void reset_locked();
    std::mutex lock_;

private:
    std::size_t frames_held() const { return (fifo_.size() - head_) / 2; }
    void drop_front(std::size_t frames);

    DriftResampler resampler_;
    bool resampler_ready_ = false;
    // Interleaved frames from head_ on; the consumed front is reclaimed in bulk.
    std::vector<float> fifo_;
    std::size_t head_ = 0;
    double start_time_ = 0.0;
    std::vector<float> in_left_, in_right_;
    std::vector<float> out_left_ = std::vector<float>(2048), out_right_ = std::vector<float>(2048);
    std::uint64_t reinits_before_ = 0, gaps_before_ = 0;
    std::uint64_t underruns_ = 0;
    std::uint64_t dropped_ = 0;
    bool delivering_ = false;   // the last pull was filled from the source
    // Apart from lock_: noted by the capture without waiting on the mixer.
    std::atomic<double> longest_late_{0.0}, longest_fetch_{0.0}, longest_hand_over_{0.0};
};

}  // namespace qvaudio
