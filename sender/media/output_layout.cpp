/*
 * Turns the capture choice into a mode number, rebuilds the sound layout from the streams that
 * were really opened, and stores it in the sender's shared state unless it contradicts the
 * announced one. opened_layout produces what keep_cast_layout compares as text and then keeps.
 */
#include "sender/media/output_layout.h"

#include <mutex>

namespace qvsender {

CaptureMode capture_mode(const ModeFlags& m) {
    if (m.synthetic) return CaptureMode::synthetic;
    if (m.card) return m.sound_only ? CaptureMode::card_sound_only : CaptureMode::card_placeholder;
    if (m.display) return CaptureMode::whole_screen;
    if (m.test_window) return CaptureMode::synthetic;
    return CaptureMode::window;
}

namespace {

void add(qvsend::CardLayout& l, const AVStream* st, int role) {
    if (!st || !st->codecpar) return;
    qvsend::add_layout_entry(l, st->index, st->codecpar->sample_rate, st->codecpar->ch_layout.nb_channels, role);
}

}  // namespace

qvsend::CardLayout opened_layout(const OutputPlan& plan, const OutputStreams& out) {
    qvsend::CardLayout l;
    l.layout = static_cast<std::uint32_t>(plan.mode);
    add(l, out.main_sound, 0);
    // Stream i belongs to track i, and the shorter list ends the loop. A music_track of -1 equals
    // no index, so no track is then the Music track.
    for (std::size_t i = 0; i < out.extra.size() && i < plan.tracks.size(); ++i)
        add(l, out.extra[i], track_role(plan.tracks[i], plan.music_track == static_cast<int>(i)));
    add(l, out.mic, 2);
    return l;
}

bool keep_cast_layout(qvsend::SenderState& st, bool card_mode, const std::string& announced,
                      const qvsend::CardLayout& opened) {
    const std::string text = qvsend::card_layout_text(opened);
    std::lock_guard<std::mutex> lock(st.status_mu);
    // On a mismatch the return comes before the store, so the earlier cast_layout stays in place.
    if (card_mode && st.rx.card_layout && announced != text) return false;
    st.cast_layout = opened;
    return true;
}

std::size_t sound_stream_count(const OutputStreams& out) {
    return (out.main_sound ? 1u : 0u) + out.extra.size() + (out.mic ? 1u : 0u);
}

}  // namespace qvsender
