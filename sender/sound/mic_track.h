#pragma once
// The microphone in the stream: either a track of its own (mono AAC, stream
// "Mic") or mixed into the main track at the level of mic-mix.txt, the
// capture thread and the mic-mix watcher, the duplicate-voice check fed from
// the microphone and the game sound, and the status values they publish
// (microphone sending, mic level, mic-mix setting, voice_dup*).
//
// How the run uses it:
//   SenderMic mic(s, sender_state(), print);
//   mic.open_track(lines);                 // before the output: plan.mic = mic.encoder()
//   mic.attach(writer, out.mic);           // the writer's mic stream and direct writes
//   mic.start();                           // just before the loop
//   loop: main track  -> feed_game(), mix_into_main()
//         own track   -> write_track()
//         brb / relink -> restart()
//         each second -> second()
//   shutdown: stop()
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mic_capture.h"
#include "audio/mic_limiter.h"
#include "audio/mic_mix.h"
#include "audio/voice_check.h"
#include "sender/start/encoder.h"
#include "sender/media/output_writer.h"
#include "sender/status/sender_state.h"
#include "sender/start/settings.h"

namespace qvsend {

class SenderMic {
public:
    using Print = std::function<void(const std::string&)>;

    // Reads --mic and --mic-into-main; nothing starts yet.
    SenderMic(const SenderSettings& s, SenderState& st, Print print);
    ~SenderMic();
    SenderMic(const SenderMic&) = delete;
    SenderMic& operator=(const SenderMic&) = delete;

    bool used() const { return used_; }            // a microphone goes out, on its own track or in the main one
    bool into_main() const { return into_main_; }
    AVCodecContext* encoder() const { return enc_.get(); }   // the own track's encoder, null for none

    // The own track's encoder and sound frame; a failure is reported and the
    // run goes on without the track.
    void open_track(const qvsender::Lines& lines);
    // The output is open: the writer learns the mic stream and, with an own
    // track, writes directly.
    void attach(qvsender::OutputWriter& w, AVStream* mic_stream);

    // The capture thread and, with the mic in the main track, the mic-mix
    // setting, its line and its watcher.
    void start();
    // The setting part of start() alone (no threads).
    void start_mix_setting();

    // How many main frames of n may be made now: with the mic in the main
    // track also 60 ms behind the mic's clock (no A/V offset), read afresh.
    std::int64_t main_frames_due(std::int64_t game_due, double start, std::int64_t written, int n) const;

    // The game mix made at `time` (A/V offset included) for the voice check.
    void feed_game(double time, const float* stereo, int n);
    // With the mic in the main track: adds n mic frames taken at t into the
    // stereo mix at the mic-mix gain. `quiet`: Be-right-back or a sync cue.
    void mix_into_main(float* stereo, int n, double t, bool quiet, bool reconnecting);

    // The own track: encodes every mic frame that lies 60 ms behind `now`.
    // `drain` writes what the encoder has ready.
    void write_track(double now, double start, bool brb, bool reconnecting,
                     const std::function<void(AVCodecContext*)>& drain);

    // Be-right-back changed or the link came back: the mic is held off (brb)
    // or taken again from now, the own track's encoder starts afresh and the
    // writer drops what the old one still had.
    void restart(bool brb, double now, qvsender::OutputWriter& w, const qvsender::Lines& lines);

    // Once a second: the mic level and the voice check's verdict; returns the
    // line to print, empty for none.
    std::string second(double av_offset_s);

    // Shutdown: clears the sending flag, joins the threads (the stop flag is
    // set by then), clears the mic-in-mix flag.
    void stop();

    // For checks and the capture thread.
    qvaudio::MicSource& source() { return source_; }
    qvaudio::MicMixState& mix_state() { return mix_state_; }

private:
    void add_power(const float* mono, int n);
    // Takes n mic frames at time t into `mono` (its left channel) and gives
    // them to the voice check; false, leaving `mono` as it was, when none came.
    bool take(float* mono, int n, double t);

    SenderState& st_;
    Print print_;
    std::string device_;
    bool used_ = false;
    bool into_main_ = false;
    qvsender::CodecContextPtr enc_;
    qvsender::FramePtr frame_;
    std::int64_t written_ = 0;              // samples sent on the own track
    double restart_time_ = -1e300;          // sound before this time is not taken
    qvaudio::MicSource source_;
    qvaudio::MicMixState mix_state_;
    qvaudio::MicLimiter limiter_;
    qvaudio::VoiceCheck voice_;
    qvaudio::VoiceCheckResult published_;
    double sum_ = 0;
    std::int64_t count_ = 0;
    std::vector<float> stereo_, mono_;
    std::thread capture_, watcher_;
};

}  // namespace qvsend
