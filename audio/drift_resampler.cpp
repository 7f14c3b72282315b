/*
 * Turns timestamped capture blocks into an evenly timed stream. push compares each stamp with the
 * time predicted from the anchor, follows small errors slowly, fills gaps with silence and
 * restarts on large jumps; it records every block start as a knot of sample index and time. pull
 * walks output time at the nominal rate, asks map_index which input position belongs to it and
 * interpolates there. Sample indexes count from the last restart, and first_ + length_ equals
 * pushed_ throughout. init must succeed first, and push and pull must not overlap, as nothing here
 * locks.
 */
#include "audio/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "audio/interp_table.h"

namespace qvaudio {
namespace {

constexpr int kFade = 240;                  // samples faded on each side of a gap
constexpr std::int64_t kGapMinNs = 2000000;  // 2 ms
constexpr std::int64_t kFarLateNs = 1000000000;
constexpr std::int64_t kFarEarlyNs = -20000000;

}  // namespace

// Leaves the storage and the reinits_ and gaps_ counts alone. An index of -1 in last_start_ marks
// that no block has come yet.
void DriftResampler::reset_state() {
    off_ = first_ = length_ = pushed_ = 0;
    anchor_index_ = 0.0;
    anchor_time_ = 0;
    started_ = false;
    out_start_ = produced_ = 0;
    read_pos_ = 0.0;
    fade_in_ = 0;
    knot_head_ = knot_count_ = 0;
    last_start_ = Knot{-1.0, 0.0};
    rate_ns_ = ns_per_sample_;
}

int DriftResampler::init(int channels, int rate) {
    interp_table();
    free();
    if (channels < 1 || channels > 8 || rate <= 0) return -1;
    try {
        fifo_.resize(static_cast<std::size_t>(channels));
        for (auto& ch : fifo_) ch.assign(2 * kFifoSamples, 0.0f);
        knots_.assign(kKnots, Knot{});
    } catch (const std::bad_alloc&) {
        free();
        return -1;
    }
    channels_ = channels;
    rate_ = rate;
    ns_per_sample_ = 1e9 / rate;
    rate_ns_ = ns_per_sample_;
    return 0;
}

void DriftResampler::free() {
    fifo_.clear();
    fifo_.shrink_to_fit();
    knots_.clear();
    knots_.shrink_to_fit();
    channels_ = 0;
    rate_ = 0;
    ns_per_sample_ = 0.0;
    reset_state();
}

// The three move together: off_ is the place in storage, first_ the sample index of the same
// sample.
void DriftResampler::discard_front(std::int64_t n) {
    n = std::clamp<std::int64_t>(n, 0, length_);
    first_ += n;
    length_ -= n;
    off_ += n;
}

void DriftResampler::add_knot(double index, double time) {
    if (knots_.empty()) return;
    // Pin the map where the output reads next: what was read stays as it was
    // read, and the new block start bends only what follows.
    if (started_ && knot_count_ > 0) {
        const double next_t =
            static_cast<double>(out_start_ + std::llround(static_cast<double>(produced_) * 1e9 / rate_));
        const double next_h = map_index(next_t);
        // Times before next_t are never read again: the front knot becomes the pin.
        if (knot(0).time <= next_t) {
            knot(0) = Knot{next_h, next_t};
        } else if (knot_count_ < kKnots) {
            // The next output lies before the first knot, so the pin goes in front of it; without
            // room the map stays unpinned.
            knot_head_ = (knot_head_ + kKnots - 1) % kKnots;
            ++knot_count_;
            knot(0) = Knot{next_h, next_t};
        }
    }
    if (knot_count_ > 0) {
        Knot& last = knot(knot_count_ - 1);
        if (index <= last.index) {   // a block that appended nothing
            // The newest time may move only while it stays after the knot before it, or map_index
            // would divide by zero or run backwards.
            if (knot_count_ == 1 || time > knot(knot_count_ - 2).time) last.time = time;
            return;
        }
        // A map that would run backwards keeps the last point and its rate.
        if (time <= last.time) return;
    }
    // A full ring gives up its oldest knot.
    if (knot_count_ == kKnots) {
        knot_head_ = (knot_head_ + 1) % kKnots;
        --knot_count_;
    }
    knot(knot_count_++) = Knot{index, time};
}

// Gives the input position for time t. It drops knots that t has passed, so calls must come with
// times that do not go back. Between knots (0, 0 ms) and (480, 10.1 ms), t = 5.05 ms gives index
// 240: the slow source is stretched.
double DriftResampler::map_index(double t) {
    while (knot_count_ >= 2 && knot(1).time <= t) {
        knot_head_ = (knot_head_ + 1) % kKnots;
        --knot_count_;
    }
    if (knot_count_ == 0)
        return (t - static_cast<double>(anchor_time_)) / ns_per_sample_ + anchor_index_;
    const Knot& a = knot(0);
    if (knot_count_ >= 2 && t >= a.time) {
        const Knot& b = knot(1);
        return a.index + (t - a.time) * (b.index - a.index) / (b.time - a.time);
    }
    // Past the newest block start (or before the first): the rate the map
    // had between the last two.
    return a.index + (t - a.time) / rate_ns_;
}

void DriftResampler::append(const float* const* in, std::int64_t count) {
    std::int64_t discard = 0;
    // Keeps 32 samples behind the read position for the filter, which reaches back 15. With
    // read_pos_ 1000.7 and first_ 900, 68 samples go.
    if (started_) discard = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(read_pos_)) - 32 - first_);
    // When the reader lags, the oldest samples make room, read or not.
    if (length_ + count - discard > kFifoSamples) discard = length_ + count - kFifoSamples;
    discard_front(discard);
    if (count > kFifoSamples || count <= 0) return;
    // Keep the held samples at the front of the storage when the tail would overflow.
    if (off_ + length_ + count > 2 * kFifoSamples) {
        for (auto& ch : fifo_) std::memmove(ch.data(), ch.data() + off_, static_cast<std::size_t>(length_) * sizeof(float));
        off_ = 0;
    }
    for (int c = 0; c < channels_; ++c) {
        float* dst = fifo_[c].data() + off_ + length_;
        if (in)
            std::memcpy(dst, in[c], static_cast<std::size_t>(count) * sizeof(float));
        else
            std::memset(dst, 0, static_cast<std::size_t>(count) * sizeof(float));
    }
    length_ += count;
    pushed_ += count;
}

void DriftResampler::push(const float* const* in, int count, std::int64_t t_ns) {
    if (!initialised() || count <= 0) return;
    bool first_block = pushed_ == 0;
    if (!first_block) {
        // Where this block would start if the source had kept the nominal rate since the anchor.
        const double predicted = static_cast<double>(anchor_time_) + (static_cast<double>(pushed_) - anchor_index_) * ns_per_sample_;
        double e = static_cast<double>(t_ns) - predicted;
        last_error_ = e;
        // A stamp this far off counts as a new stream: held samples are dropped, and the next pull
        // sets a new output start time.
        if (e <= kFarEarlyNs || e >= kFarLateNs) {
            const int channels = channels_, rate = rate_;
            ++reinits_;
            const auto reinits = reinits_, gaps = gaps_;
            init(channels, rate);
            reinits_ = reinits;
            gaps_ = gaps;
            if (!initialised()) return;
            first_block = true;
        } else {
            if (e > kGapMinNs) {
                ++gaps_;
                // The held tail fades to exactly zero before the silence, so the cut does not
                // click.
                const std::int64_t n = std::min<std::int64_t>(length_, kFade);
                for (int c = 0; c < channels_; ++c) {
                    float* tail = fifo_[c].data() + off_ + length_ - n;
                    for (std::int64_t i = 0; i < n; ++i)
                        tail[i] *= static_cast<float>(n - 1 - i) / static_cast<float>(n);
                }
                // A block 10 ms late at 48 kHz gets 480 zeros.
                const std::int64_t zeros = std::llround(e / ns_per_sample_);
                const std::int64_t before = pushed_;
                append(nullptr, zeros);
                fade_in_ = kFade;
                // Counted from pushed_, not from zeros, because append takes nothing when a run
                // exceeds kFifoSamples.
                e -= static_cast<double>(pushed_ - before) * ns_per_sample_;
            }
            // Only 2 % of the error is taken per block, so stamp jitter is averaged out while
            // steady drift is followed: an error of 1 ms moves the anchor by 20 µs.
            anchor_time_ += std::llround(0.02 * e);
        }
    }
    if (first_block) {
        last_error_ = 0.0;
        anchor_index_ = 0.0;
        anchor_time_ = t_ns;
    }
    // The knot holds the smoothed start time, not the raw stamp, and is taken before append moves
    // pushed_.
    const Knot start{static_cast<double>(pushed_),
                     static_cast<double>(anchor_time_) + (static_cast<double>(pushed_) - anchor_index_) * ns_per_sample_};
    add_knot(start.index, start.time);
    if (first_block || last_start_.index < 0.0) {
        rate_ns_ = ns_per_sample_;
    } else if (start.index > last_start_.index) {
        // Held within 1 % of the nominal rate, whatever the stamps do.
        rate_ns_ = std::clamp((start.time - last_start_.time) / (start.index - last_start_.index),
                              0.99 * ns_per_sample_, 1.01 * ns_per_sample_);
    }
    last_start_ = start;
    const std::int64_t before = pushed_;
    append(in, count);
    const std::int64_t added = pushed_ - before;
    if (fade_in_ > 0 && added > 0) {
        // The fade can span blocks: after one of 100 samples fade_in_ is 140, and the next block
        // starts at 101/240.
        const int k = static_cast<int>(std::min<std::int64_t>(added, fade_in_));
        for (int c = 0; c < channels_; ++c) {
            float* head = fifo_[c].data() + off_ + length_ - added;
            for (int i = 0; i < k; ++i)
                head[i] *= static_cast<float>(kFade - fade_in_ + i + 1) / static_cast<float>(kFade);
        }
        fade_in_ -= k;
    }
}

int DriftResampler::pull(float* const* out, int n, std::int64_t* out_time_ns) {
    if (!initialised() || length_ == 0 || n <= 0) return 0;
    if (!started_) {
        // Starts 16 samples in, so the filter's 15 samples of history are there from the first
        // output.
        out_start_ = anchor_time_ + std::llround((static_cast<double>(first_) + 16.0 - anchor_index_) * ns_per_sample_);
        produced_ = 0;
        started_ = true;
        read_pos_ = static_cast<double>(first_) + 15.0;
    }
    const double ns_per_out = 1e9 / rate_;
    if (out_time_ns) *out_time_ns = out_start_ + std::llround(static_cast<double>(produced_) * ns_per_out);
    const float* table = interp_table();
    int emitted = 0;
    for (; emitted < n; ++emitted) {
        // Each time is computed from the running count, so rounding does not add up.
        const std::int64_t t = out_start_ + std::llround(static_cast<double>(produced_ + emitted) * ns_per_out);
        const double h = map_index(static_cast<double>(t));
        // The map has stepped back behind what was already read; silence goes out until it catches
        // up, so no input is replayed.
        if (read_pos_ > h) {
            for (int c = 0; c < channels_; ++c) out[c][emitted] = 0.0f;
            continue;
        }
        const std::int64_t o = static_cast<std::int64_t>(std::floor(h));
        // Samples o to o + 256 must be held: position 1000 waits until pushed_ is 1257. Until then
        // pull returns fewer than n.
        if (first_ + length_ < o + 257) break;
        if (o - 15 >= first_) {
            // h = 1000.3 gives phase 76.8: row 76 weighs 0.2 and row 77 weighs 0.8. The cap on p
            // limits how far the read of row p + 1 can go.
            const double phase = (h - static_cast<double>(o)) * 256.0;
            const int p = std::min(static_cast<int>(std::floor(phase)), kInterpPhases - 1);
            const float f = static_cast<float>(phase - p);
            const float* t0 = table + p * kInterpTaps;
            const float* t1 = t0 + kInterpTaps;
            for (int c = 0; c < channels_; ++c) {
                const float* x = fifo_[c].data() + off_ + (o - 15 - first_);
                float s0 = 0.0f, s1 = 0.0f;
                for (int k = 0; k < kInterpTaps; ++k) {
                    s0 += x[k] * t0[k];
                    s1 += x[k] * t1[k];
                }
                out[c][emitted] = (1.0f - f) * s0 + f * s1;
            }
        } else {
            // The history for this position has been discarded, so it comes out silent, yet
            // reading moves on.
            for (int c = 0; c < channels_; ++c) out[c][emitted] = 0.0f;
        }
        read_pos_ = h;
    }
    // Only what was written counts, so after a short pull the next one resumes at the same output
    // time.
    produced_ += emitted;
    return emitted;
}

}  // namespace qvaudio
