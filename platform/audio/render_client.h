#pragma once
// A shared-mode render stream on a playback endpoint of the simulated machine
// (the audio client and its render client). What it plays becomes a sound
// session of this process on that endpoint, so the endpoint's loopback hears it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio/sound_capture.h"
#include "platform/sim/audio_model.h"

namespace qvplat {

class RenderClient {
public:
    RenderClient() = default;
    RenderClient(const RenderClient&) = delete;
    RenderClient& operator=(const RenderClient&) = delete;
    ~RenderClient() { stop(); }

    // Opens the endpoint (empty: the console role's default) and activates
    // the client: hr_not_found without such an endpoint, hr_device_invalidated
    // when it is not active, the endpoint's "activate" failure.
    HResult activate(std::string_view endpoint_id);
    // GetMixFormat: hr_fail when the endpoint's format cannot be read.
    HResult mix_format(sim::MixFormat& out) const;
    // Initialize, shared, no flags, in the mix format, with a buffer of
    // `buffer_hns` (100 ns units): the endpoint's "initialize" failure;
    // hr_unsupported_format when the mix format cannot be read.
    HResult initialize_shared(std::int64_t buffer_hns);
    // The buffer in frames (rate x duration, rounded up) and the stream
    // latency (the endpoint's device period); 0 before initialising.
    std::uint32_t buffer_frames() const { return buffer_frames_; }
    double stream_latency_ms() const { return latency_ms_; }
    // Start: `sound` plays on the endpoint until stop (or destruction).
    HResult start(const sim::Sound& sound);
    void stop();
    bool playing() const { return playing_; }

private:
    std::string endpoint_;
    sim::MixFormat format_;
    std::uint32_t fail_initialize_ = 0;
    int period_ms_ = 10;
    bool activated_ = false, initialized_ = false, playing_ = false;
    std::uint32_t buffer_frames_ = 0;
    double latency_ms_ = 0;
};

}  // namespace qvplat
