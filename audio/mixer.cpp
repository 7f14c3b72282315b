/*
 * Pulls every registered source for the same media time and adds their samples, and gathers their
 * counters as a maximum or a sum. One mutex guards both the source list and the scratch buffer,
 * and it stays held while the sources are called, so a source must not call back into the mixer.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cstring>

namespace qvaudio {

int Mixer::mix(float* out, int n, double t) {
    std::lock_guard<std::mutex> hold(lock_);
    if (n <= 0) return 0;
    const auto floats = 2 * static_cast<std::size_t>(n);
    std::memset(out, 0, floats * sizeof(float));
    if (scratch_.size() < floats) scratch_.resize(floats);
    int best = 0;
    for (SoundSource* s : sources_) {
        best = std::max(best, s->pull(scratch_.data(), n, t));
        // All n frames are added whatever count pull returned, so pull has to fill the rest of the
        // buffer itself; otherwise the previous source's samples would be added again.
        for (std::size_t i = 0; i < floats; ++i) out[i] += scratch_[i];
    }
    return best;
}

std::size_t Mixer::largest_buffered() {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t most = 0;
    for (SoundSource* s : sources_) most = std::max(most, s->fifo_frames());
    return most;
}

std::uint64_t Mixer::underruns() {
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t n = 0;
    for (SoundSource* s : sources_) n += s->underruns();
    return n;
}

std::uint64_t Mixer::dropped_frames() {
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t n = 0;
    for (SoundSource* s : sources_) n += s->dropped_frames();
    return n;
}

DeliveryTimes Mixer::take_delivery_times() {
    std::lock_guard<std::mutex> hold(lock_);
    DeliveryTimes most;
    for (SoundSource* s : sources_) {
        const DeliveryTimes t = s->take_delivery_times();
        most.late = std::max(most.late, t.late);
        most.fetch = std::max(most.fetch, t.fetch);
        most.hand_over = std::max(most.hand_over, t.hand_over);
    }
    return most;
}

void Mixer::add(SoundSource* source) {
    std::lock_guard<std::mutex> hold(lock_);
    sources_.push_back(source);
}

void Mixer::remove(SoundSource* source) {
    std::lock_guard<std::mutex> hold(lock_);
    // Waits for a running mix, so no mixer call uses the pointer once this returns.
    std::erase(sources_, source);
}

void Mixer::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    sources_.clear();
}

}  // namespace qvaudio
