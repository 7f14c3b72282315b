#pragma once
// Turns time-stamped capture blocks into a continuous stream on the local
// clock. The input keeps a map from input-sample index to capture time that
// follows the capture clock by 2 % of each block's timing error, so a clock
// running a few hundred ppm fast or slow is absorbed without gaps; a block
// that comes late leaves a faded gap of silence, and one far off re-anchors.
// The output reads the map through the times it predicts for each block's
// first sample, straight between them and from where the output stands when
// a block arrives, and past the newest one at the rate between the last two,
// so a correction bends the map instead of making it jump.
#include <cstdint>
#include <vector>

namespace qvaudio {

class DriftResampler {
public:
    static constexpr std::int64_t kFifoSamples = 192000;  // per channel, 4 s at 48 kHz
    static constexpr int kKnots = 2048;                   // block starts kept for the map

    // 0, or -1 for channels outside 1..8, a rate <= 0 or no memory.
    int init(int channels, int rate);
    void free();
    bool initialised() const { return channels_ > 0; }

    // Planar input: in[c][0..count-1], stamped with the capture time of its
    // first sample in nanoseconds.
    void push(const float* const* in, int count, std::int64_t t_ns);
    // Up to n samples per channel into out[c]; *out_time_ns gets the local
    // time of the first one. Returns the count produced.
    int pull(float* const* out, int n, std::int64_t* out_time_ns);

    // Read-only views for checks and tests.
    std::int64_t first_index() const { return first_; }
    std::int64_t length() const { return length_; }
    std::int64_t pushed() const { return pushed_; }
    // Sample at absolute input index `abs` of channel c (must be held).
    float sample(int c, std::int64_t abs) const { return fifo_[c][off_ + (abs - first_)]; }
    std::int64_t anchor_time_ns() const { return anchor_time_; }
    double anchor_index() const { return anchor_index_; }
    // Times the map was re-initialised after a far-off block, and gaps filled.
    std::uint64_t reinit_count() const { return reinits_; }
    std::uint64_t gap_count() const { return gaps_; }
    // Timing error of the last block against the map, in ns (0 for a first block).
    double last_error_ns() const { return last_error_; }

private:
    void reset_state();
    void append(const float* const* in, std::int64_t count);  // nullptr: silence
    void discard_front(std::int64_t n);
    // A block start (input index, map time in ns) for the output's reading.
    struct Knot {
        double index = 0.0;
        double time = 0.0;
    };
    void add_knot(double index, double time);
    Knot& knot(int i) { return knots_[static_cast<std::size_t>((knot_head_ + i) % kKnots)]; }
    // Input index read at output time t (ns); passes knots that t has left behind.
    double map_index(double t);

    int channels_ = 0;
    int rate_ = 0;
    // Each channel stores its samples from off_ on; twice the capacity so the
    // front can be dropped without moving data on every block.
    std::vector<std::vector<float>> fifo_;
    std::int64_t off_ = 0;
    std::int64_t first_ = 0;
    std::int64_t length_ = 0;
    std::int64_t pushed_ = 0;
    double anchor_index_ = 0.0;
    std::int64_t anchor_time_ = 0;
    double ns_per_sample_ = 0.0;
    bool started_ = false;
    std::int64_t out_start_ = 0;
    std::int64_t produced_ = 0;
    double read_pos_ = 0.0;
    int fade_in_ = 0;
    std::uint64_t reinits_ = 0;
    std::uint64_t gaps_ = 0;
    double last_error_ = 0.0;
    std::vector<Knot> knots_;
    Knot last_start_{-1.0, 0.0};   // the newest block start (index -1: none yet)
    double rate_ns_ = 0.0;         // ns per input sample past the newest block start
    int knot_head_ = 0;
    int knot_count_ = 0;
};

}  // namespace qvaudio
