#pragma once
// The state of one sending run, shared by its four stages: the start-up
// (capture target, device and encoders; stream_start.cpp), the output and
// capture start (container, dial, pictures, capture, sound and the threads
// beside the loop; stream_output.cpp), the loop (stream_loop.cpp) and the
// shutdown (stream_shutdown.cpp). Members are declared in the order the
// stages make them, so they are destroyed in reverse: threads that use a
// member end before it goes. Internal to sender/run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/auto_level.h"
#include "audio/app_sound.h"
#include "capture/anticheat_watcher.h"
#include "capture/dxgi_capture.h"
#include "capture/game_window.h"
#include "capture/latest.h"
#include "capture/wgc_capture.h"
#include "platform/gpu/video_processor.h"
#include "sender/loop/av_calibration.h"
#include "sender/loop/heartbeat.h"
#include "sender/loop/loop_sound.h"
#include "sender/loop/loop_timing.h"
#include "sender/loop/loop_turn.h"
#include "sender/media/brb_slate.h"
#include "sender/media/cue_wiring.h"
#include "sender/media/gpu_pacing.h"
#include "sender/media/output.h"
#include "sender/media/output_writer.h"
#include "sender/media/srt_link.h"
#include "sender/media/sync_flash.h"
#include "sender/media/test_window.h"
#include "sender/media/video_send.h"
#include "sender/run/encoder_warmup.h"
#include "sender/run/picture_prep.h"
#include "sender/run/stream.h"
#include "sender/sound/mic_track.h"
#include "sender/sound/sound_sets.h"
#include "sender/start/card_plan.h"
#include "sender/start/encoder_startup.h"
#include "sender/status/cast_stats.h"
#include "sender/status/sender_state.h"
#include "sender/status/status_link.h"

namespace qvsend::run {

void out_text(const std::string& t);
void sleep_ms(int ms);
void wait_seconds(double s);   // a precise wait, below the timer period
std::int64_t utc_ms_of_day();
double level_db(double sum, std::int64_t count);

inline constexpr const char* anticheat_refusal =
    "Window capture is unavailable while anti-cheat is running (or can't be checked). Use Whole screen or capture "
    "card.\n";
inline constexpr const char* plan_line =
    "Capture-card sound: the plan or the Streaming PC changed. Starting a fresh feed.\n";

// The status loop's thread, joined (with the stop flag set) on every way out.
struct StatusThread {
    std::thread t;
    std::uint64_t previous_crash = 0;   // what the start-up left to report
    bool running() const { return t.joinable(); }
    void start(const qvlink::Pairing& p, const SenderSettings& s);
    void join();
    ~StatusThread() { join(); }
};

// Waits for an answer of the Streaming PC (`known` turns true): every 100 ms,
// up to `limit_s`, and 3 s past its first answer, with the status file kept
// fresh meanwhile. Returns false when a stop ended the wait.
bool wait_for_answer(StopChannels& stops, qvplat::KernelHandle* event, double limit_s,
                     const std::function<bool()>& known);
// The Streaming PC's track count: up to 10 s while it is unknown.
void wait_for_track_count(StopChannels& stops, qvplat::KernelHandle* event);

// An extra sound track of the output with its encoder and meter.
struct ToneTrack {
    qvsender::CodecContextPtr enc;
    std::string title;
    bool tone = false;       // generated here; else pulled from its sound set's mixer
    double hz = 0;
    std::size_t set = 0;     // index into the sender's sound sets
    AVStream* stream = nullptr;
    std::int64_t written = 0;
    double sum = 0, peak = 0;
    std::int64_t count = 0;
};

// A sound frame of the encoder's size and layout; null when it cannot be had.
qvsender::FramePtr sound_frame(AVCodecContext* enc);

// Wipes the pairing copied into dial parameters when its holder goes.
struct WipePairing {
    qvlink::Pairing& p;
    ~WipePairing() { p.wipe_secret(); }
};

// The sound watchers: application tracks follow their programs and the game
// sound pauses while an anti-cheat service runs; with --exclude-watch in
// system mode the tray's keep-off record re-arms the capture.
struct SoundWatchers {
    std::atomic<bool>& stop;
    std::thread anticheat, keep_off;
    void join() {
        stop.store(true);
        if (anticheat.joinable()) anticheat.join();
        if (keep_off.joinable()) keep_off.join();
    }
    ~SoundWatchers() { join(); }
};

// Each stage returns nothing to go on, or the exit code that ends the run.
using StageEnd = std::optional<int>;

struct LoopVars;   // what the loop keeps from turn to turn (stream_loop.cpp)

struct StreamRun {
    explicit StreamRun(StreamStart& start);
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    StageEnd start_up();       // stream_start.cpp
    StageEnd start_output();   // stream_output.cpp
    void loop();               // stream_loop.cpp
    int shut_down();           // stream_shutdown.cpp

    // The steps of the start-up, in order.
    StageEnd find_capture_target();
    StageEnd find_game_window();
    StageEnd settle_card_plan();   // capture-card runs only
    StageEnd open_video_encoder();
    StageEnd open_sound_tracks();

    // The steps of the output and capture start, in order.
    StageEnd open_container();
    StageEnd dial_and_announce();
    StageEnd take_pictures();
    StageEnd start_capture_and_sound();
    void start_beside_loop();
    StageEnd start_writer();
    void start_watchers_and_send();

    // The steps of one turn of the loop, in the order it runs them.
    void perf_line(LoopVars& v, double now);
    std::string target_note(LoopVars& v, double now);
    std::string window_note(LoopVars& v, double now);
    void reattach_window(LoopVars& v, std::string& note);
    bool picture_rules(LoopVars& v, double now, const TurnTiming& tt, std::string& note);
    void relink(LoopVars& v, double now, bool brb_changed);
    bool video_turn(LoopVars& v, const std::string& note, std::uint32_t cue);
    bool draw_picture(LoopVars& v, const std::string& note, std::uint32_t cue, bool& new_picture);
    void send_picture(LoopVars& v, bool new_picture);
    void settle_clock(LoopVars& v);
    void sound_tracks(LoopVars& v, std::uint32_t cue);
    void main_sound(LoopVars& v, double now_a, std::uint32_t cue);
    void tone_tracks(LoopVars& v, double now_a);
    void publish_game_level(LoopVars& v);
    void once_a_second(LoopVars& v, const std::string& note, const qvsender::CueWindow& cue_window);
    void second_lines(LoopVars& v, const std::string& note, double now_t, std::uint64_t cap_n, double kbps,
                      double div);
    void second_stats(LoopVars& v, const std::string& note, double now_t, std::uint64_t cap_n, double kbps,
                      double div);

    // Stops the status loop and passes `code` on.
    int end_with(int code);
    // The capture-card plan or the Streaming PC changed under a card run.
    bool plan_changed();

    StreamStart& in;
    SenderSettings& s;
    SenderState& st;
    const qvsender::Lines lines{stdout, stderr};
    StatusThread status;
    PicturePrep own_pictures;   // when the caller brought none
    PicturePrep& pictures;

    // Start-up.
    bool window_mode = false, monitor_mode = false, card_mode = false, test_mode = false;
    TestWindow test_win;
    std::optional<qvcap::DxgiOutput> output;
    qvcap::WindowTarget target;
    bool remembered = false, path_unreadable = false;
    qvplat::WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    qvsender::VideoStart video;
    CardPlan card_plan;
    bool sound_only = false;
    qvsender::VideoEncoderIn vin;
    int W = 0, H = 0, fps = 0;
    qvsender::CodecContextPtr main_aac;
    std::vector<ExtraTrack> extra_tracks;
    std::unique_ptr<SenderSound> sound;
    std::vector<ToneTrack> tones;
    std::string track_names;
    qvsender::FramePtr vframe;
    qvsender::VideoSend vsend;   // with the second frame for Quick Sync
    EncoderWarmup warmup;        // ends before the encoder goes
    bool warmed = false;         // a warm-up picture went through the encoder

    // Output and capture start.
    std::optional<SenderMic> mic;   // made once the start-up settled the mic plan
    qvsender::OutputPlan plan;
    qvsender::OutputStreams out;
    qvsender::LinkFlags flags;
    std::unique_ptr<Ticker> dial_ticker;
    qvsender::LinkHooks hooks;
    qvsender::DialParams dial;   // carries a copy of the pairing; its secret goes with it
    WipePairing wipe_dial{dial.pairing};
    std::shared_ptr<qvplat::gpu::Texture> slate, canvas;
    qvplat::gpu::VideoProcessor vp;
    // The picture job reserves vp's memory: it ends before vp goes.
    struct JoinPictures {
        PicturePrep& p;
        ~JoinPictures() { p.take(); }
    } join_pictures{pictures};
    StreamAlpha stream_alpha;
    GpuSettle gpu_settle;
    qvcap::Latest latest;
    std::atomic<std::uint64_t> cap_counter{0};
    std::unique_ptr<qvcap::Cap> cap;
    qvcap::DxgiCapture dxgi;
    std::vector<float> mix;
    qvaudio::AutoLevel auto_level;
    SyncFlash sync_flash;
    std::optional<SyncLoop> sync_loop;
    AvProbe av_probe;
    LoopTiming loop_timing;
    qvsender::OutputWriter w;
    qvsender::CueMarks cue_marks;
    WipePairing wipe_writer_dial{w.dial.pairing};
    std::atomic<std::uint64_t> captured{0};   // synthetic pictures drawn
    qvsender::FramePtr main_frame;
    std::vector<qvsender::FramePtr> tone_frames;
    std::atomic<std::uint32_t> watch_pid{0};
    std::atomic<int> watch_blocked{0}, watch_reattach{0};
    qvcap::AntiCheatWatch watch;
    SoundWatchers watchers;
    std::optional<CastRecorder> cast;
    double offset = 0;   // the A/V offset, seconds

    // Kept by the loop for the summary.
    long long frames_encoded = 0;
    double run_total = 0, run_vp = 0, run_send = 0, run_drain = 0;
};

}  // namespace qvsend::run
