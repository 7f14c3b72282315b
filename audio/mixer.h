#pragma once
// Sums the sources of one sound set at an exact media time.
#include <cstddef>
#include <mutex>
#include <vector>

#include "audio/sound_source.h"

namespace qvaudio {

class Mixer {
public:
    // n stereo frames at media time t into out; the largest frame count any
    // source delivered. Lock order: the mixer, then each source.
    int mix(float* out, int n, double t);
    // The most stereo frames any source holds (the main loop's "ring").
    // Same lock order as mix.
    std::size_t largest_buffered();
    // The sources' underruns added up (see SoundSource::underruns).
    std::uint64_t underruns();
    // The sources' frames dropped at their bound, added up (see SoundSource::dropped_frames).
    std::uint64_t dropped_frames();
    // The longest delivery times of any source since the last call (see
    // SoundSource::take_delivery_times).
    DeliveryTimes take_delivery_times();

    // The sources stay owned by their sound set.
    void add(SoundSource* source);
    void remove(SoundSource* source);
    void clear();

private:
    std::mutex lock_;
    std::vector<SoundSource*> sources_;
    std::vector<float> scratch_;
};

}  // namespace qvaudio
