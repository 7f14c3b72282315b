/*
 * Carries the microphone into the stream in one of two ways, fixed in the constructor: a mono AAC
 * track of its own, or a share of the main stereo mix. A capture thread fills a shared source. The
 * sending loop pulls timed blocks from it through take(), which also feeds the voice check, and
 * then encodes or mixes them. Missing sound becomes silence, so the sample count keeps pace with
 * the clock. The stop flag must be set before stop() joins the threads.
 */
#include "sender/sound/mic_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "audio/voice_check_report.h"
#include "common/time.h"
#include "platform/process/thread_start.h"
#include "sender/loop/loop_rules.h"
#include "sender/media/output.h"
#include "sender/sound/sound_status.h"

namespace qvsend {

using qvsender::ffmpeg;

namespace {

constexpr double kRate = 48000.0;

qvsender::CodecContextPtr open_mic_encoder() {
    return qvsender::open_mic_aac(ffmpeg().avcodec_find_encoder_by_name("aac"));
}

// A mono planar float frame of the encoder's frame size, buffers allocated.
qvsender::FramePtr mic_frame(const AVCodecContext* enc) {
    // The format, rate, layout and sample count must be filled in before av_frame_get_buffer,
    // which sizes the buffers from them. An encoder that reports no fixed frame size gets 1024
    // samples.
    auto& f = ffmpeg();
    qvsender::FramePtr fr(f.av_frame_alloc());
    if (!fr) return fr;
    fr->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1024;
    fr->format = AV_SAMPLE_FMT_FLTP;
    fr->sample_rate = 48000;
    f.av_channel_layout_default(&fr->ch_layout, 1);
    if (f.av_frame_get_buffer(fr.get(), 0) < 0) fr.reset();
    return fr;
}

}  // namespace

SenderMic::SenderMic(const SenderSettings& s, SenderState& st, Print print)
    : st_(st), print_(std::move(print)), device_(s.mic), used_(!s.mic.empty()), into_main_(!s.mic.empty() && s.mic_into_main) {}

SenderMic::~SenderMic() {
    // Destroying a joinable std::thread ends the process, so threads still running are told to
    // stop and joined here. The flag is the sender's shared one, so this ends the whole run.
    if (capture_.joinable() || watcher_.joinable()) {
        st_.stop.store(true);
        stop();
    }
}

void SenderMic::open_track(const qvsender::Lines& lines) {
    // With the mic in the main track there is no encoder, and enc_ staying null is what turns off
    // write_track() and direct writes. On failure used_ is cleared too, so start() launches no
    // capture.
    if (!used_ || into_main_) return;
    enc_ = open_mic_encoder();
    if (enc_) frame_ = mic_frame(enc_.get());
    if (!enc_ || !frame_) {
        enc_.reset();
        frame_.reset();
        used_ = false;
        std::fputs("Mic unavailable: AAC encoder could not start\n", lines.err);
    }
}

void SenderMic::attach(qvsender::OutputWriter& w, AVStream* mic_stream) {
    w.mic = enc_ ? mic_stream : nullptr;
    w.direct_writes = enc_ != nullptr && mic_stream != nullptr;
}

void SenderMic::start_mix_setting() {
    if (!into_main_) return;
    const qvaudio::MicMix m = qvaudio::read_mic_mix();
    const float level = qvaudio::clamp_gain_db(m.vol_db);
    // The setting is stored before start() launches the watcher, so the first mix already has the
    // file's level and the watcher's updates are not overwritten by it.
    mix_state_.muted.store(m.muted);
    mix_state_.vol_db.store(level);
    st_.mic_muted.store(m.muted);
    st_.mic_vol_db.store(level);
    st_.mic_mix.store(true);
    char line[128];
    std::snprintf(line, sizeof line, "mic: mixed into the main sound track (one-track plan)%s, level %+.1f dB\n",
                  m.muted ? ", MUTED" : "", static_cast<double>(level));
    if (print_) print_(line);
}

void SenderMic::start() {
    if (!used_) return;
    capture_ = qvplat::start_thread("mic capture", qvplat::Priority::high, [this] {
        qvaudio::mic_capture_thread(device_, source_, qvaudio::default_mic_backend(&st_.stop));
    });
    if (!into_main_) return;
    start_mix_setting();
    watcher_ = qvaudio::start_mic_mix_watcher(mix_state_, st_.stop, [this](const std::string& line) {
        // The status file shows what the watcher took.
        st_.mic_muted.store(mix_state_.muted.load());
        st_.mic_vol_db.store(mix_state_.vol_db.load());
        if (print_) print_(line);
    });
}

std::int64_t SenderMic::main_frames_due(std::int64_t game_due, double start, std::int64_t written, int n) const {
    if (!into_main_) return game_due;
    // The smaller count wins: if the game sound allows 960 frames but the mic's clock only 480,
    // 480 are made, so the mix does not run ahead of the microphone.
    return std::min(game_due, audio_frames_due(qv::now_seconds(), start, 0.0, written, n));
}

void SenderMic::feed_game(double time, const float* stereo, int n) {
    if (used_) voice_.feed_game(time, stereo, n);
}

void SenderMic::add_power(const float* mono, int n) {
    for (int i = 0; i < n; ++i) sum_ += static_cast<double>(mono[i]) * mono[i];
    count_ += n;
}

bool SenderMic::take(float* mono, int n, double t) {
    // Blocks that begin before the last restart are refused, so sound from before a pause or lost
    // link is not sent late.
    if (t < restart_time_) return false;
    const auto frames = static_cast<std::size_t>(n);
    if (stereo_.size() < 2 * frames) stereo_.resize(2 * frames);
    if (source_.pull(stereo_.data(), n, t) <= 0) return false;
    for (std::size_t i = 0; i < frames; ++i) mono[i] = stereo_[2 * i];
    voice_.feed_mic(t, mono, n);
    return true;
}

void SenderMic::mix_into_main(float* stereo, int n, double t, bool quiet, bool reconnecting) {
    if (!into_main_ || n <= 0) return;
    const auto frames = static_cast<std::size_t>(n);
    if (mono_.size() < frames) mono_.resize(frames);
    // The block starts as silence because take() leaves it untouched when nothing came. That
    // silence still enters the level sum, so a mic that delivers nothing reads as quiet instead of
    // keeping its old level.
    std::fill(mono_.begin(), mono_.begin() + n, 0.0f);
    const bool taken = !quiet && take(mono_.data(), n, t);
    add_power(mono_.data(), n);
    const float gain = quiet ? 0.0f : qvaudio::mic_mix_gain({mix_state_.muted.load(), mix_state_.vol_db.load()});
    // The limiter runs on quiet blocks too, with gain 0, so its state follows the main track
    // without gaps.
    qvaudio::mix_gain_limited(limiter_, stereo, mono_.data(), n, gain, 48000);
    st_.mic_sending.store(taken && gain > 0.0f && !reconnecting);
}

void SenderMic::write_track(double now, double start, bool brb, bool reconnecting,
                            const std::function<void(AVCodecContext*)>& drain) {
    if (!enc_ || !frame_) return;
    auto& f = ffmpeg();
    const int m = frame_->nb_samples;
    // A frame is due once its last sample lies 60 ms in the past. With start 100 s, nothing
    // written and 1024 samples per frame, the first goes out at about 100.081 s (0.060 +
    // 1024/48000). The loop catches up several frames after a delay.
    while (static_cast<std::int64_t>((now - 0.06 - start) * kRate) >= written_ + m) {
        if (f.av_frame_make_writable(frame_.get()) < 0) break;
        auto* out = reinterpret_cast<float*>(frame_->data[0]);
        std::fill(out, out + m, 0.0f);
        const double t = start + static_cast<double>(written_) / kRate;
        const bool taken = !brb && take(out, m, t);
        add_power(out, m);
        frame_->pts = written_;
        const int r = f.avcodec_send_frame(enc_.get(), frame_.get());
        // The count advances even when the encoder refuses the frame, so later timestamps stay
        // tied to the clock and the loop cannot retry the same frame forever.
        written_ += m;
        if (r >= 0 && drain) drain(enc_.get());
        // Follows the mic both ways: an unplugged mic stops showing as sent.
        st_.mic_sending.store(r >= 0 && taken && !reconnecting);
    }
}

void SenderMic::restart(bool brb, double now, qvsender::OutputWriter& w, const qvsender::Lines& lines) {
    if (!used_) return;
    restart_time_ = now;
    // During Be-right-back the restart point is infinity, a time no block reaches; the restart
    // that ends the pause sets a real time again.
    qvaudio::mic_source_restart(source_, brb ? std::numeric_limits<double>::infinity() : now);
    if (enc_) {
        // A fresh encoder; the gate drops what the old one still held.
        enc_ = open_mic_encoder();
        if (!enc_) {
            frame_.reset();
            std::fputs("Mic unavailable: AAC encoder could not restart\n", lines.err);
        }
        // written_ is not reset, so the new encoder's timestamps continue where the old ones
        // ended, and this value is the border between the two.
        w.mic_min_ts = written_;
        w.mic_wait_key = false;
    }
    st_.mic_sending.store(false);
}

std::string SenderMic::second(double av_offset_s) {
    if (!used_) return {};
    // Mean power becomes decibels: 0.01 gives -20 dB, and the 1e-12 floor keeps pure silence at
    // -120 dB instead of minus infinity. With no samples this second, the last level stays.
    if (count_ > 0)
        st_.mic_db.store(10.0 * std::log10(std::max(sum_ / static_cast<double>(count_), 1e-12)));
    const qvaudio::VoiceCheckResult r = voice_.evaluate();
    // The log line compares the previous verdict with the new one, so published_ may be replaced
    // only afterwards.
    std::string line = qvaudio::voice_check_log_line(published_, r);
    copy_voice_check_status(r, av_offset_s, st_);
    published_ = r;
    sum_ = 0;
    count_ = 0;
    return line;
}

void SenderMic::stop() {
    st_.mic_sending.store(false);
    if (capture_.joinable()) capture_.join();
    if (watcher_.joinable()) watcher_.join();
    st_.mic_mix.store(false);
}

}  // namespace qvsend
