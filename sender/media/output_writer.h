#pragma once
// The output writer: drains an encoder into the output in order, drops
// packets while the link is down (never queues them), starts the reconnect
// thread after a failed write, counts what it wrote, and reports stalls.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "sender/media/output.h"
#include "sender/media/srt_link.h"

namespace qvsender {

struct StallStats {
    std::uint64_t stalls = 0;
    double max_stall_ms = 0;
    std::uint64_t keyframe_requests = 0;
    double last_request = -1e9;
    double sample_time = 0;           // 0: no sample yet
    std::uint64_t sample_frames = 0;
};

struct OutputWriter {
    PacketPtr packet;
    AVFormatContext* output = nullptr;
    AVCodecContext* video_encoder = nullptr;
    AVStream* video = nullptr;
    AVStream* main_sound = nullptr;
    AVStream* mic = nullptr;
    std::int64_t mic_min_ts = AV_NOPTS_VALUE;   // microphone gate
    bool mic_wait_key = false;
    bool direct_writes = false;                 // a separate microphone track exists
    bool may_reconnect = false;                 // --to-rx
    bool output_failed = false;                 // a write failed where no reconnect is made
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> keyframe_request{false};
    bool video_wait_key = false;                // after a reconnect: video waits for a key packet
    bool hevc = false;

    // Sync-cue markers: the cue at a time stamp (0 none) and the insertion.
    std::function<std::uint32_t(bool video, std::int64_t ts)> cue_at;
    std::function<bool(AVPacket* pkt, bool video, std::uint32_t cue)> insert_marker;

    std::atomic<std::uint64_t> video_received{0}, video_dropped{0}, video_written{0}, video_late{0};
    std::atomic<std::uint64_t> bytes_written{0};
    double write_seconds = 0;
    std::int64_t last_video_write_ns = 0;
    double max_write_gap_ms = 0;
    int stats_generation = 0;
    double clock_origin = 0;

    std::thread reconnect_thread;
    AVIOContext* saved = nullptr;
    std::atomic<AVIOContext*> fresh{nullptr};
    DialParams dial;                            // copied into each reconnect thread

    StallStats stall;
    // Frames captured so far by whatever source runs, for the stall lines' rate.
    std::function<std::uint64_t()> captured_frames;
    // Where the stall count and the longest stall (ms) are published for the
    // status file; none when unset.
    std::atomic<std::int64_t>* stall_n_out = nullptr;
    std::atomic<std::int64_t>* stall_max_ms_out = nullptr;

    ~OutputWriter();
};

// Moves every packet the encoder has ready into the output.
void drain_and_write(OutputWriter& w, AVCodecContext* enc, AVStream* st, LinkFlags& flags, const LinkHooks& hooks,
                     const Lines& lines);

// After `fresh` holds a connection: joins the reconnect thread, discards what
// the muxer held from before the drop, attaches the connection with the
// tables resent, and sends again from a key frame. True when attached.
bool take_reconnected(OutputWriter& w, const LinkHooks& hooks);

// Prints a stall line when a turn ran long and may request a key frame.
// `utc_ms_of_day` is the system clock's milliseconds since midnight UTC.
void stall_report(OutputWriter& w, double iteration_ms, double send_ms, long long skipped, double now,
                  std::int64_t utc_ms_of_day, const Lines& lines);

}  // namespace qvsender
