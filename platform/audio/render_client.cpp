/*
 * Plays a sound by registering it as a session of this process, with no samples passing through.
 * The calls go activate, initialize_shared, start; the latter two refuse with hr_fail if the one
 * before has not succeeded, and stop ends the session.
 */
#include "platform/audio/render_client.h"

#include "platform/process/process.h"
#include "platform/sim/audio_model.h"

namespace qvplat {

HResult RenderClient::activate(std::string_view endpoint_id) {
    stop();
    // Cleared before the checks, so a failed activation leaves a client that later calls refuse.
    activated_ = initialized_ = false;
    const auto model = sim::audio_model();
    if (!model) return hr_fail;
    const std::string id = endpoint_id.empty() ? model->default_render("console") : std::string(endpoint_id);
    const sim::AudioEndpoint* ep = model->render_endpoint(id);
    if (ep == nullptr) return hr_not_found;
    if (!ep->active()) return hr_device_invalidated;
    if (ep->fail_activate != 0) return ep->fail_activate;
    endpoint_ = ep->id;
    format_ = ep->mix_format;
    fail_initialize_ = ep->fail_initialize;
    period_ms_ = ep->clock.packet_ms;
    activated_ = true;
    return hr_ok;
}

HResult RenderClient::mix_format(sim::MixFormat& out) const {
    if (!activated_ || !format_.available) return hr_fail;
    out = format_;
    return hr_ok;
}

HResult RenderClient::initialize_shared(std::int64_t buffer_hns) {
    if (!activated_) return hr_fail;
    if (!format_.available) return hr_unsupported_format;
    if (fail_initialize_ != 0) return fail_initialize_;
    if (buffer_hns <= 0) return 0x80070057u;   // invalid argument
    const auto rate = static_cast<std::uint64_t>(format_.rate);
    // Rounds up: 30000 units at 44100 Hz are 132.3 frames and give 133.
    buffer_frames_ = static_cast<std::uint32_t>((rate * static_cast<std::uint64_t>(buffer_hns) + 9999999) / 10000000);
    latency_ms_ = period_ms_;
    initialized_ = true;
    return hr_ok;
}

HResult RenderClient::start(const sim::Sound& sound) {
    if (!initialized_) return hr_fail;
    // A second start keeps the first sound and ignores the new one.
    if (playing_) return hr_ok;
    if (sim::add_playing_session(current_process_id(), endpoint_, sound) != Err::ok) return hr_device_invalidated;
    playing_ = true;
    return hr_ok;
}

void RenderClient::stop() {
    // The session is named by process ID alone, so a client that never started must not expire
    // another's.
    if (!playing_) return;
    sim::set_session_state(current_process_id(), "expired");
    playing_ = false;
}

}  // namespace qvplat
