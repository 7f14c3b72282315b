/*
 * Buffers captured stereo sound between a pushing and a pulling thread and lines it up with the
 * time asked for. A push bounds and resamples a packet into fifo_; a pull drops what is too old,
 * pads what is too early and copies the rest, all under lock_. The delivery times are separate
 * atomics. start_time_ must name the time of the first frame held, so whoever removes frames from
 * the front moves it along.
 */
#include "audio/sound_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvaudio {
namespace {

void keep_longest(std::atomic<double>& longest, double v) {
    double seen = longest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop also ends once another thread has stored a
    // longer time.
    while (v > seen && !longest.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

// The caller holds lock_ and advances start_time_. head_ counts floats, two per frame, and the
// front is erased only past the half, so small pulls do not shift the vector each time: 4800
// floats with head_ 2000, less 300 frames, gives head_ 2600, then an erase that leaves 1100
// frames.
void SoundSource::drop_front(std::size_t frames) {
    head_ += 2 * std::min(frames, frames_held());
    if (head_ == fifo_.size()) {
        fifo_.clear();
        head_ = 0;
    } else if (head_ > fifo_.size() / 2) {
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void SoundSource::push(const float* frames, int count, double time) {
    std::lock_guard<std::mutex> hold(lock_);
    if (count <= 0) return;
    if (!resampler_ready_) {
        if (resampler_.init(2, kRate) != 0) return;
        resampler_ready_ = true;
    }
    const auto n = static_cast<std::size_t>(count);
    if (in_left_.size() < n) {
        in_left_.resize(n);
        in_right_.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // A null `frames` stands for `count` frames of silence, which still go through the
        // resampler with their time.
        const float l = frames ? frames[2 * i] : 0.0f;
        const float r = frames ? frames[2 * i + 1] : 0.0f;
        in_left_[i] = std::isfinite(l) ? std::clamp(l, -kSampleBound, kSampleBound) : 0.0f;
        in_right_[i] = std::isfinite(r) ? std::clamp(r, -kSampleBound, kSampleBound) : 0.0f;
    }
    const float* planar_in[2] = {in_left_.data(), in_right_.data()};
    resampler_.push(planar_in, count, std::llround(time * 1e9));
    float* planar_out[2] = {out_left_.data(), out_right_.data()};
    for (;;) {
        std::int64_t out_ns = 0;
        const int got = resampler_.pull(planar_out, 2048, &out_ns);
        if (got <= 0) break;
        // Only the first block into an empty buffer sets the time; later blocks are taken to
        // follow on without a gap.
        if (frames_held() == 0) start_time_ = static_cast<double>(out_ns) / 1e9;
        const std::size_t at = fifo_.size();
        fifo_.resize(at + 2 * static_cast<std::size_t>(got));
        for (int i = 0; i < got; ++i) {
            fifo_[at + 2 * i] = out_left_[i];
            fifo_[at + 2 * i + 1] = out_right_[i];
        }
    }
    if (frames_held() > kMaxFrames) {
        // With 48100 frames held, 24100 go and the start moves on by about 0.502 s.
        const std::size_t drop = frames_held() - kKeepFrames;
        drop_front(drop);
        start_time_ += static_cast<double>(drop) / kRate;
        dropped_ += drop;
    }
}

int SoundSource::pull(float* out, int n, double t) {
    std::lock_guard<std::mutex> hold(lock_);
    if (n <= 0) return 0;
    std::memset(out, 0, sizeof(float) * 2 * static_cast<std::size_t>(n));
    if (frames_held() == 0) {
        // Clearing delivering_ makes one dry spell count once, however many pulls it lasts.
        if (delivering_) ++underruns_;
        delivering_ = false;
        return 0;
    }
    // Up to 48 frames (1 ms) either way the difference is ignored, so small timing jitter causes
    // no cuts. With the sound starting 5 ms after t, d is -240 and 240 silent frames lead.
    const double d = (t - start_time_) * kRate;
    int offset = 0;
    if (d > 48.0) {
        const auto drop = std::min<std::size_t>(frames_held(), static_cast<std::size_t>(std::llround(d)));
        drop_front(drop);
        start_time_ += static_cast<double>(drop) / kRate;
    } else if (d < -48.0) {
        offset = static_cast<int>(std::min<long long>(std::llround(-d), n));
    }
    const std::size_t copy = std::min<std::size_t>(frames_held(), static_cast<std::size_t>(n - offset));
    const bool dry = copy < static_cast<std::size_t>(n - offset);
    if (dry && delivering_) ++underruns_;
    delivering_ = !dry;
    std::memcpy(out + 2 * offset, fifo_.data() + head_, copy * 2 * sizeof(float));
    drop_front(copy);
    start_time_ += static_cast<double>(copy) / kRate;
    return static_cast<int>(copy);
}

void SoundSource::reset_locked() {
    // The old resampler's counts are added up before it is replaced, so the totals survive a
    // reset. The caller holds lock_, as a std::mutex cannot be locked twice by one thread.
    reinits_before_ += resampler_.reinit_count();
    gaps_before_ += resampler_.gap_count();
    resampler_.free();
    resampler_ = DriftResampler{};
    resampler_ready_ = false;
    fifo_.clear();
    head_ = 0;
    start_time_ = 0.0;
    delivering_ = false;
}

void SoundSource::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    reset_locked();
}

std::size_t SoundSource::fifo_frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_held();
}

double SoundSource::start_time() {
    std::lock_guard<std::mutex> hold(lock_);
    return start_time_;
}

std::uint64_t SoundSource::resampler_reinits() {
    std::lock_guard<std::mutex> hold(lock_);
    return reinits_before_ + resampler_.reinit_count();
}

std::uint64_t SoundSource::resampler_gaps() {
    std::lock_guard<std::mutex> hold(lock_);
    return gaps_before_ + resampler_.gap_count();
}

std::uint64_t SoundSource::underruns() {
    std::lock_guard<std::mutex> hold(lock_);
    return underruns_;
}

std::uint64_t SoundSource::dropped_frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

double SoundSource::resampler_error_ns() {
    std::lock_guard<std::mutex> hold(lock_);
    return resampler_.last_error_ns();
}

void SoundSource::note_delivery(const DeliveryTimes& t) {
    keep_longest(longest_late_, t.late);
    keep_longest(longest_fetch_, t.fetch);
    keep_longest(longest_hand_over_, t.hand_over);
}

DeliveryTimes SoundSource::take_delivery_times() {
    // Each exchange reads and clears in one step, so a time noted in between is not lost; the
    // three values may stem from different packets.
    return {longest_late_.exchange(0.0, std::memory_order_relaxed), longest_fetch_.exchange(0.0, std::memory_order_relaxed),
            longest_hand_over_.exchange(0.0, std::memory_order_relaxed)};
}

}  // namespace qvaudio
