/*
 * Connects the cue state to the loop and the output writer. The loop reads the cue window, asks
 * for the flash colour and beep samples, and records time stamps in CueMarks; the writer's hooks
 * then look up a cue by time stamp and insert its marker into the packet.
 */
#include "sender/media/cue_wiring.h"

#include <cstring>
#include <mutex>

#include "sender/loop/loop_rules.h"

namespace qvsender {

bool cue_tag_for(int video_codec_id, bool has_video) {
    return !has_video || video_codec_id == AV_CODEC_ID_H264 || video_codec_id == AV_CODEC_ID_HEVC;
}

CueWindow read_cue_window(qvsend::SenderState& st) {
    CueWindow w;
    w.cue = st.cue.load();
    w.tag = st.sync_cues_allowed.load();
    // Only fast_until needs status_mu; the cue and the tag are read before it, so the three values
    // are not one snapshot.
    std::lock_guard<std::mutex> lock(st.status_mu);
    w.until = st.rx.fast_until;
    return w;
}

void abandon_cue(qvsend::SenderState& st) {
    st.cue.store(0);
    std::lock_guard<std::mutex> lock(st.status_mu);
    st.rx.fast_until = 0.0;
}

std::uint32_t cue_frame_bgra(std::int64_t frame_index, int fps) {
    const float v = qvsend::cue_frame_white(frame_index, fps) ? 1.0f : 0.08f;
    return qvsend::bgra_of({v, v, v, 1.0f});
}

void cue_beep_fill(float* stereo, int n, std::int64_t position) {
    // Sampling by absolute position lets the beep run on unbroken across successive buffers.
    for (int i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = qvsend::cue_beep_sample(position + i);
}

bool cue_level_due(double now, double window_until, double next_tick, double next_write) {
    // At next_tick itself this is false, leaving that moment to the per-second output. With
    // next_tick 5 and next_write 4.25, 4.3 is due and 5.0 is not.
    return now < window_until && now < next_tick && now >= next_write;
}

bool insert_cue_marker(AVPacket* pkt, bool video, bool hevc, std::uint32_t cue) {
    auto& f = ffmpeg();
    if (!pkt->data || pkt->size <= 0) return false;
    const auto size = static_cast<std::size_t>(pkt->size);
    if (!video) {
        if (f.av_grow_packet(pkt, static_cast<int>(qvsend::aac_cue_size)) < 0) return false;
        const std::size_t grown = qvsend::add_aac_cue(pkt->data, size, cue);
        // av_grow_packet has already raised the size, so a refused marker must put the old one
        // back.
        pkt->size = static_cast<int>(grown ? grown : size);
        return grown != 0;
    }
    // Checked before growing, so a packet without a picture unit stays untouched.
    if (qvsend::find_cue_insert_point(pkt->data, size, hevc) >= size) return false;
    std::uint8_t marker[qvsend::cue_sei_room];
    const std::size_t len = qvsend::build_cue_sei(marker, hevc, cue);
    if (f.av_grow_packet(pkt, static_cast<int>(len)) < 0) return false;
    // Growing may move the data: look again.
    const std::size_t at = qvsend::find_cue_insert_point(pkt->data, size, hevc);
    std::memmove(pkt->data + at + len, pkt->data + at, size - at);
    std::memcpy(pkt->data + at, marker, len);
    return true;
}

void CueMarks::attach(OutputWriter& w) {
    w.cue_at = [this](bool video, std::int64_t ts) {
        return video ? this->video.find(ts, qvsend::video_cue_tolerance)
                     : sound.find(ts, qvsend::audio_cue_tolerance);
    };
    // Captures the writer by reference, so w.hevc is read at each insertion, not when the hooks
    // are set.
    w.insert_marker = [&w](AVPacket* pkt, bool video, std::uint32_t cue) {
        return insert_cue_marker(pkt, video, w.hevc, cue);
    };
}

}  // namespace qvsender
