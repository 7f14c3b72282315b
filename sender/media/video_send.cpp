/*
 * Hands pictures to the video encoder, either directly or, for Quick Sync, through one reusable
 * mapped frame. Set-up chooses the route by filling qsv_pool, which the other two functions test.
 */
#include "sender/media/video_send.h"

#include <cstdio>

namespace qvsender {

bool video_send_setup(VideoSend& v, const VideoEncoderOut& e) {
    // Both pointers are borrowed, so what `e` owns must outlive the use of `v`.
    v.encoder = e.ctx.get();
    v.qsv_pool = e.on_qsv() ? e.qsv.frames : nullptr;
    if (!v.qsv_pool) return true;
    v.mapped.reset(ffmpeg().av_frame_alloc());
    return v.mapped != nullptr;
}

int send_video_frame(VideoSend& v, AVFrame* frame, const Lines& lines) {
    auto& f = ffmpeg();
    if (!v.qsv_pool) return f.avcodec_send_frame(v.encoder, frame);
    const int m = map_to_qsv_frame(v.qsv_pool, frame, v.mapped.get());
    if (m < 0) {
        // Emptied after a failed mapping too, so the next call starts with a blank frame.
        f.av_frame_unref(v.mapped.get());
        if (v.encode_errors) ++*v.encode_errors;
        if (++v.map_failures <= 5)
            std::fprintf(lines.err, "Intel Quick Sync couldn't take a frame (QSV_MAP: %s); that frame was not sent\n",
                         av_error_text(m).c_str());
        return 1;
    }
    const int r = f.avcodec_send_frame(v.encoder, v.mapped.get());
    f.av_frame_unref(v.mapped.get());
    return r;
}

int warm_video_encoder(VideoSend& v, AVBufferRef* frame_pool, int frames) {
    auto& f = ffmpeg();
    FramePtr frame(f.av_frame_alloc());
    PacketPtr pkt(f.av_packet_alloc());
    if (!frame || !pkt || !frame_pool) return 0;
    const Lines quiet{nullptr, nullptr};
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
        if (f.av_hwframe_get_buffer(frame_pool, frame.get(), 0) < 0) break;
        // Three frames get the stamps -3, -2 and -1.
        frame->pts = i - frames;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        // With a QSV pool nothing is sent: r is 1, the loop ends in its first turn and the result
        // is 0.
        const int r = v.qsv_pool ? 1 : send_video_frame(v, frame.get(), quiet);
        f.av_frame_unref(frame.get());
        if (r != 0) break;
        // Packets are drained after each send, since an encoder with full output refuses the next
        // frame.
        ++sent;
        while (f.avcodec_receive_packet(v.encoder, pkt.get()) == 0) f.av_packet_unref(pkt.get());
    }
    return sent;
}

}  // namespace qvsender
