// A sending run from the loaded FFmpeg to the summary, composed of its four
// stages (stream_run.h): start-up, output and capture start, the loop and
// the shutdown; plus the small pieces the stages share.
#include "sender/run/stream.h"
#include "sender/run/stream_run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/text/text.h"
#include "common/time.h"
#include "sender/sound/sound_status.h"
#include "sender/start/ffmpeg_startup.h"

namespace qvsend {
namespace run {

using qvsender::FramePtr;
using qvsender::ffmpeg;

void out_text(const std::string& t) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void wait_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::int64_t utc_ms_of_day() { return unix_ms_now() % 86400000; }

void StatusThread::start(const qvlink::Pairing& p, const SenderSettings& s) {
    if (running()) return;
    StatusLinkConfig cfg;
    cfg.card = s.card;
    cfg.cue_tag = sender_state().sync_cues_allowed.load();
    cfg.srt_ms = s.latency_ms;
    cfg.inst = s.status_inst;
    cfg.previous_crash = previous_crash;
    t = start_status_link(p, sender_state(), cfg);
}

void StatusThread::join() {
    if (!running()) return;
    sender_state().stop.store(true);
    t.join();
}

// Waits for an answer of the Streaming PC (`known` turns true): every 100 ms,
// up to `limit_s`, and 3 s past its first answer, with the status file kept
// fresh meanwhile. Returns false when a stop ended the wait.
bool wait_for_answer(StopChannels& stops, qvplat::KernelHandle* event, double limit_s,
                     const std::function<bool()>& known) {
    SenderState& st = sender_state();
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = true;
    }
    st.retry.store(true);
    auto ticker = std::make_unique<Ticker>(status_refresh, 500);
    const double start = qv::now_seconds();
    double first_reply = -1;
    bool stopped = false;
    while (!known()) {
        if (stops.stop_check(event)) {
            stopped = true;
            break;
        }
        const double now = qv::now_seconds();
        if (now - start > limit_s) break;
        double last = 0;
        {
            std::lock_guard<std::mutex> lock(st.status_mu);
            last = st.rx.last_reply_time;
        }
        if (last > 0 && first_reply < 0) first_reply = now;
        if (first_reply >= 0 && now - first_reply > 3.0) break;
        sleep_ms(100);
    }
    delete_ticker(ticker);
    st.retry.store(false);
    return !stopped;
}

// The Streaming PC's track count: up to 10 s while it is unknown.
void wait_for_track_count(StopChannels& stops, qvplat::KernelHandle* event) {
    SenderState& st = sender_state();
    wait_for_answer(stops, event, 10.0, [&st] { return st.audio_cap.load() != -2; });
}

FramePtr sound_frame(AVCodecContext* enc) {
    auto& f = ffmpeg();
    FramePtr fr(f.av_frame_alloc());
    if (!fr) return fr;
    fr->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1024;
    fr->format = enc->sample_fmt;
    fr->sample_rate = 48000;
    f.av_channel_layout_default(&fr->ch_layout, enc->ch_layout.nb_channels);
    if (f.av_frame_get_buffer(fr.get(), 0) < 0) fr.reset();
    return fr;
}

double level_db(double sum, std::int64_t count) {
    return count > 0 ? 10.0 * std::log10(std::max(sum / static_cast<double>(count), 1e-12)) : -120.0;
}

StreamRun::StreamRun(StreamStart& start)
    : in(start),
      s(*start.settings),
      st(sender_state()),
      pictures(start.pictures ? *start.pictures : own_pictures),
      flags{st},
      watchers{st.stop, {}, {}} {}

int StreamRun::end_with(int code) {
    st.stop.store(true);
    status.join();
    return code;
}

bool StreamRun::plan_changed() { return card_reply_changed(st, card_plan, -1, card_mode, status.running()); }

}  // namespace run

int stream_load_ffmpeg(const SenderSettings& s) {
    std::filesystem::path folder;
    return qvsender::ffmpeg_load_phase(qv::to_utf8(s.ffmpeg_dir), folder, stdout, stderr);
}

int stream_run(StreamStart& in) {
    run::StreamRun r(in);
    if (const run::StageEnd e = r.start_up()) return *e;
    if (const run::StageEnd e = r.start_output()) return *e;
    r.loop();
    return r.shut_down();
}

}  // namespace qvsend
