/*
 * Moves encoded packets into the muxer and keeps the output going when its connection drops. A
 * failed write detaches the connection and hands it to a thread that dials again; until
 * take_reconnected picks the new one up from `fresh`, drain_and_write still empties the encoders
 * but throws the packets away. Both functions change output->pb without a lock, so they must run
 * on the same thread. After a reconnect, video resumes at a key packet, which is asked for through
 * keyframe_request, the flag stall_report and a failed marker insertion also set.
 */
#include "sender/media/output_writer.h"

#include <chrono>

#include "platform/process/thread_start.h"
#include "sender/loop/heartbeat.h"

namespace qvsender {

namespace {

std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reporting the full size as written makes the muxer take the discarded bytes for a successful
// write.
int discard_bytes(void*, std::uint8_t*, int size) { return size; }

// What the muxer still holds from before the link dropped (its interleaving
// queue and the part-filled sound PES) is written into a sink that discards
// it: those packets would otherwise lead the new connection ahead of its
// tables and key frame.
void discard_held_packets(AVFormatContext* out) {
    auto& f = ffmpeg();
    constexpr int size = 4096;
    auto* buffer = static_cast<unsigned char*>(f.av_malloc(size));
    if (!buffer) return;
    AVIOContext* sink = f.avio_alloc_context(buffer, size, 1, nullptr, nullptr, discard_bytes, nullptr);
    if (!sink) {
        f.av_free(buffer);
        return;
    }
    out->pb = sink;
    // The first null packet empties the interleaving queue into the muxer, the second makes the
    // muxer give out what it holds itself, and avio_flush pushes the last bytes into the sink.
    // Another order would leave something behind for the new connection.
    f.av_interleaved_write_frame(out, nullptr);
    f.av_write_frame(out, nullptr);
    f.avio_flush(sink);
    out->pb = nullptr;
    // FFmpeg may have replaced the buffer it was given, so the one the context holds now is freed,
    // not `buffer`.
    f.av_free(sink->buffer);
    f.avio_context_free(&sink);
}

}  // namespace

OutputWriter::~OutputWriter() {
    // Joined before `fresh` is emptied, so the thread cannot publish a connection after the last
    // look. The join ends only once the thread has connected or seen a stop, so a stop has to be
    // set before a writer with a dropped link is destroyed.
    if (reconnect_thread.joinable()) reconnect_thread.join();
    auto& f = ffmpeg();
    if (AVIOContext* c = fresh.exchange(nullptr); c && f.avio_closep) f.avio_closep(&c);
}

void drain_and_write(OutputWriter& w, AVCodecContext* enc, AVStream* st, LinkFlags& flags, const LinkHooks& hooks,
                     const Lines& lines) {
    auto& f = ffmpeg();
    if (!w.packet) w.packet.reset(f.av_packet_alloc());
    AVPacket* pkt = w.packet.get();
    if (!pkt) return;
    const bool is_video = enc == w.video_encoder && enc;
    while (f.avcodec_receive_packet(enc, pkt) == 0) {
        if (is_video && pkt->pts != AV_NOPTS_VALUE && pkt->pts < 0) {
            f.av_packet_unref(pkt);   // a warm-up picture's, never part of the stream
            continue;
        }
        if (is_video) ++w.video_received;
        // Read again for each packet, so when a write fails in the middle of this loop the
        // remaining packets are dropped instead of reaching a muxer without a connection.
        bool drop = w.reconnecting.load();
        // In direct mode the test for stamps before zero covers sound as well: a sound packet at
        // pts -1024 is dropped here.
        if (!drop && w.direct_writes && pkt->pts != AV_NOPTS_VALUE && pkt->pts < 0) drop = true;
        if (!drop && is_video && w.video_wait_key) {
            if (pkt->flags & AV_PKT_FLAG_KEY)
                w.video_wait_key = false;
            else
                drop = true;   // a fresh connection starts with a key frame
        }
        // The gate compares in the encoder's time base, because rescaling comes later. With
        // mic_min_ts at 48000, a packet at 47104 is dropped and one at 48128 passes. mic_wait_key
        // is cleared only by a packet that passes both tests.
        if (!drop && st == w.mic && w.mic) {
            if ((w.mic_min_ts != AV_NOPTS_VALUE && pkt->pts < w.mic_min_ts) ||
                (w.mic_wait_key && !(pkt->flags & AV_PKT_FLAG_KEY)))
                drop = true;
            else
                w.mic_wait_key = false;
        }
        // Asked last, so a marker goes only into a packet that is about to be sent. A picture lost
        // to a failed insertion may be one that later pictures refer to, hence the request for a
        // key frame.
        if (!drop && w.cue_at && w.insert_marker && (st == w.video || st == w.main_sound)) {
            const std::uint32_t cue = w.cue_at(st == w.video, pkt->pts);
            if (cue != 0 && !w.insert_marker(pkt, st == w.video, cue)) {
                drop = true;
                if (st == w.video) w.keyframe_request = true;
            }
        }
        if (drop) {
            if (is_video) ++w.video_dropped;
            f.av_packet_unref(pkt);
            continue;
        }
        // Both values are saved now: rescaling changes pts, and av_interleaved_write_frame takes
        // over the packet and leaves it blank.
        const std::int64_t pts = pkt->pts;
        const int size = pkt->size;
        pkt->stream_index = st->index;
        f.av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        const char* step = qvsend::g_hb_step.exchange("av_interleaved_write_frame");
        const std::int64_t t0 = mono_ns();
        int r = w.direct_writes ? f.av_write_frame(w.output, pkt) : f.av_interleaved_write_frame(w.output, pkt);
        // A null packet makes the muxer send what it has buffered, so microphone sound doesn't
        // wait for a PES packet to fill.
        if (r >= 0 && st == w.mic && w.mic) f.av_write_frame(w.output, nullptr);
        f.av_packet_unref(pkt);
        const std::int64_t t1 = mono_ns();
        qvsend::g_hb_step.store(step);
        w.write_seconds += static_cast<double>(t1 - t0) / 1e9;
        if (r >= 0) {
            w.bytes_written += static_cast<std::uint64_t>(size);
            if (is_video) {
                ++w.video_written;
                if (w.last_video_write_ns != 0) {
                    const double gap = static_cast<double>(t1 - w.last_video_write_ns) / 1e6;
                    if (gap > w.max_write_gap_ms) w.max_write_gap_ms = gap;
                }
                w.last_video_write_ns = t1;
                // A picture is late when its write ends after its own frame period is over. With a
                // time base of 1/60, pts 59 has until (59 + 1) / 60 = 1 s after clock_origin.
                if (w.stats_generation >= 1 && pts != AV_NOPTS_VALUE && hooks.now) {
                    const double period = av_q2d(enc->time_base);
                    if (hooks.now() > w.clock_origin + static_cast<double>(pts + 1) * period) ++w.video_late;
                }
            }
            continue;
        }
        if (is_video) ++w.video_dropped;
        std::fprintf(lines.err, "write: %s\n", av_error_text(r).c_str());
        if (!w.may_reconnect) {
            std::fprintf(lines.err, "output failed: stopping\n");
            w.output_failed = true;
            flags.stop = true;
            continue;
        }
        if (flags.stop) continue;
        // Assigning to a std::thread that is still joinable terminates the process.
        if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
        if (hooks.set_reconnecting) hooks.set_reconnecting(true);
        // Set before pb is detached; from here on the drop test keeps packets away from the muxer.
        w.reconnecting = true;
        w.saved = w.output->pb;
        w.output->pb = nullptr;
        flags.mic_active = false;
        if (hooks.write_status) hooks.write_status();
        AVIOContext* saved = w.saved;
        w.saved = nullptr;
        // The thread now owns the old connection and closes it. `w` and `flags` are captured by
        // reference and must outlive the thread, while hooks, lines and the dial parameters are
        // copies.
        w.reconnect_thread = qvplat::start_thread("reconnect", [&w, &flags, hooks, lines, saved, params = w.dial] {
            reconnect_output(params, saved, w.fresh, flags, hooks, lines);
        });
    }
}

bool take_reconnected(OutputWriter& w, const LinkHooks& hooks) {
    AVIOContext* c = w.fresh.exchange(nullptr);
    if (!c) return false;
    // Publishing the connection is the thread's last step, so this join is short.
    if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
    auto& f = ffmpeg();
    // Must come before the new connection is attached, or the held packets would go out on it.
    discard_held_packets(w.output);
    w.output->pb = c;
    // The receiver joins mid-stream: PAT/PMT/SDT go out again at once.
    f.av_opt_set(w.output->priv_data, "mpegts_flags", "+resend_headers", 0);
    w.reconnecting = false;
    w.keyframe_request = true;
    w.video_wait_key = true;
    if (hooks.set_reconnecting) hooks.set_reconnecting(false);
    return true;
}

void stall_report(OutputWriter& w, double iteration_ms, double send_ms, long long skipped, double now,
                  std::int64_t utc_ms_of_day, const Lines& lines) {
    auto& s = w.stall;
    const std::uint64_t frames = w.captured_frames ? w.captured_frames() : 0;
    double rate = 0;
    // A counter that went back (a restarted source) gives no rate, never a wrapped one.
    if (s.sample_time > 0 && now - s.sample_time > 0.001 && frames >= s.sample_frames)
        rate = static_cast<double>(frames - s.sample_frames) / (now - s.sample_time);
    // The sample moves on even when no stall is reported, so the rate covers only the time since
    // the previous call: 30 more frames in 0.5 s give 60 fps.
    s.sample_time = now;
    s.sample_frames = frames;
    // The limits themselves still pass: 100 ms and 6 skipped are no stall.
    if (iteration_ms <= 100 && send_ms <= 100 && skipped <= 6) return;
    ++s.stalls;
    const double worst = static_cast<double>(static_cast<long long>(std::max(iteration_ms, send_ms)));
    if (worst > s.max_stall_ms) s.max_stall_ms = worst;
    bool request = false;
    // last_request starts far in the past, so the first stall asks for a key frame at once; later
    // stalls ask at most once in 2 s.
    if (now - s.last_request >= 2.0) {
        ++s.keyframe_requests;
        s.last_request = now;
        request = true;
    }
    if (utc_ms_of_day < 0) utc_ms_of_day = 0;
    // For example, 45296789 ms gives 12:34:56.789.
    const int h = static_cast<int>(utc_ms_of_day / 3600000), m = static_cast<int>(utc_ms_of_day / 60000 % 60),
              sec = static_cast<int>(utc_ms_of_day / 1000 % 60), ms = static_cast<int>(utc_ms_of_day % 1000);
    char line[200];
    const int n = std::snprintf(line, sizeof line,
                                "stall %02d:%02d:%02d.%03dZ: send_frame %.0f ms, iteration %.0f ms, skipped %lld, "
                                "captured %.0f fps%s\n",
                                h, m, sec, ms, send_ms, iteration_ms, skipped, rate,
                                request ? ", keyframe requested" : "");
    std::fputs(n < 0 ? "\n" : line, lines.out);
    if (request) w.keyframe_request = true;
    if (w.stall_n_out) w.stall_n_out->store(static_cast<std::int64_t>(s.stalls));
    if (w.stall_max_ms_out) w.stall_max_ms_out->store(static_cast<std::int64_t>(s.max_stall_ms));
}

}  // namespace qvsender
