#include "sender/stream.h"

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/process_state.h"
#include "audio/app_sound.h"
#include "audio/auto_level.h"
#include "audio/game_sound.h"
#include "audio/sound_processes.h"
#include "capture/anticheat.h"
#include "capture/capture_notes.h"
#include "capture/capture_settings.h"
#include "capture/dxgi_capture.h"
#include "capture/monitor_numbering.h"
#include "capture/game_window.h"
#include "capture/latest.h"
#include "capture/wgc_capture.h"
#include "common/printf_text.h"
#include "common/data_folder.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/desktop.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/gpu/video_processor.h"
#include "sender/brb_slate.h"
#include "sender/card_plan.h"
#include "sender/crash_report.h"
#include "sender/gpu_pacing.h"
#include "sender/loop_timing.h"
#include "sender/video_send.h"
#include "sender/window_messages.h"
#include "diag/telemetry.h"
#include "sender/cast_stats.h"
#include "sender/cue_wiring.h"
#include "sender/encode_stats.h"
#include "sender/encoder_startup.h"
#include "sender/av_calibration.h"
#include "sender/exit_code.h"
#include "sender/test_window.h"
#include "platform/process.h"
#include "sender/ffmpeg_startup.h"
#include "sender/heartbeat.h"
#include "sender/loop_rules.h"
#include "sender/loop_sound.h"
#include "sender/loop_turn.h"
#include "sender/mic_track.h"
#include "sender/output.h"
#include "sender/output_layout.h"
#include "sender/output_writer.h"
#include "sender/srt_link.h"
#include "sender/status_file.h"
#include "sender/status_link.h"
#include "sender/status_texts.h"
#include "sender/sync_flash.h"
#include "audio/keep_off_watcher.h"
#include "audio/sound_capture.h"
#include "capture/anticheat_watcher.h"
#include "platform/thread_start.h"
#include "sender/sound_channel_plan.h"
#include "sender/sound_feed_cap.h"
#include "sender/sound_sets.h"
#include "sender/sound_status.h"

namespace qvsend {

using qvsender::CodecContextPtr;
using qvsender::FramePtr;
using qvsender::ffmpeg;
namespace gpu = qvplat::gpu;

namespace {

void out_text(const std::string& t) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
}


constexpr const char* anticheat_refusal =
    "Window capture is unavailable while anti-cheat is running (or can't be checked). Use Whole screen or capture "
    "card.\n";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::int64_t utc_ms_of_day() {
    return unix_ms_now() % 86400000;
}

// The status loop's thread, joined (with the stop flag set) on every way out.
struct StatusThread {
    std::thread t;
    std::uint64_t previous_crash = 0;   // what the start-up left to report
    bool running() const { return t.joinable(); }
    void start(const qvlink::Pairing& p, const SenderSettings& s) {
        if (running()) return;
        StatusLinkConfig cfg;
        cfg.card = s.card;
        cfg.cue_tag = sender_state().sync_cues_allowed.load();
        cfg.srt_ms = s.latency_ms;
        cfg.inst = s.status_inst;
        cfg.previous_crash = previous_crash;
        t = start_status_link(p, sender_state(), cfg);
    }
    void join() {
        if (!running()) return;
        sender_state().stop.store(true);
        t.join();
    }
    ~StatusThread() { join(); }
};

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

struct ToneTrack {
    CodecContextPtr enc;
    std::string title;
    bool tone = false;       // generated here; else pulled from its sound set's mixer
    double hz = 0;
    std::size_t set = 0;     // index into the sender's sound sets
    AVStream* stream = nullptr;
    std::int64_t written = 0;
    double sum = 0, peak = 0;
    std::int64_t count = 0;
};

// Fills a planar stereo frame from a per-sample function.
template <typename F>
bool fill_sound(AVFrame* fr, F sample) {
    if (ffmpeg().av_frame_make_writable(fr) < 0) return false;
    for (int i = 0; i < fr->nb_samples; ++i) {
        const float v = sample(i);
        for (int ch = 0; ch < fr->ch_layout.nb_channels; ++ch) reinterpret_cast<float*>(fr->data[ch])[i] = v;
    }
    return true;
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

}  // namespace

int stream_load_ffmpeg(const SenderSettings& s) {
    std::filesystem::path folder;
    return qvsender::ffmpeg_load_phase(qv::to_utf8(s.ffmpeg_dir), folder, stdout, stderr);
}

int stream_run(StreamStart& in) {
    SenderSettings& s = *in.settings;
    SenderState& st = sender_state();
    const qvsender::Lines lines{stdout, stderr};
    auto& f = ffmpeg();
    StatusThread status;
    auto end_with = [&](int code) {
        st.stop.store(true);
        status.join();
        return code;
    };

    // Sound sets: the keep-off values and sound-channel roles from the command
    // line, and the status file's sound members.
    qvaudio::KeepOffState& keep_off = qvaudio::keep_off_state();
    init_keep_off(s, keep_off);
    init_sound_roles(s, qvaudio::sound_roles());
    use_sound_status_sources(sender_status_sources(), qvaudio::sound_roles(), keep_off, st.exclude_music);

    // Capture target.
    const bool window_mode = !s.synthetic && !s.card && !s.display && !s.test_window;
    const bool monitor_mode = !s.synthetic && !s.card && s.display;
    const bool card_mode = !s.synthetic && s.card;
    const bool test_mode = !s.synthetic && !window_mode && !monitor_mode && !card_mode;
    TestWindow test_win;
    std::optional<qvcap::DxgiOutput> output;
    qvcap::WindowTarget target;
    bool remembered = false, path_unreadable = false;
    qvplat::WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    if (s.synthetic) {
        out_text(qv::printf_text("synthetic source %dx%d (no window; for encode profiling and BRB tests)\n", s.width, s.height));
    } else if (card_mode) {
        out_text(qv::printf_text("Capture-card mode: no screen capture (the picture comes from your capture card); sending %s\n",
                     s.audio == "none" ? "no sound" : "the system sound"));
    } else if (monitor_mode) {
        out_text(qv::printf_text("Display mode: the whole %s monitor, %s. No game window or process is looked up.\n",
                     s.monitor != 0 ? "chosen" : "main",
                     s.show_whole_screen ? "always shown" : "shown only while a game is in front"));
        output = qvcap::find_dxgi_output(s.monitor);
        if (!output) {
            std::fprintf(stderr, "monitor %d not found\n", s.monitor);
            return exit_not_found;
        }
        qvcap::capture_settings().captured_monitor.store(output->monitor);
        st.self_stimulus.store(true);   // a sync window on this monitor is captured
        out_text("monitor: " + output->device + "\n");
    } else if (test_mode) {
        if (!test_win.open(1280, 720, s.av_pattern)) {
            std::fputs("window not found\n", stderr);
            return exit_not_found;
        }
        hwnd = test_win.handle();
        pid = qvplat::current_process_id();
        out_text("capturing window \"Quorvane Sender test window\" (pid " + std::to_string(pid) + ")\n");
    } else {
        if (qvcap::anticheat_probe() != 0) {
            std::fputs(anticheat_refusal, stderr);
            return exit_refused;
        }
        target.title = s.window;
        target.exe = s.exe;
        target.cls = s.window_class;
        if (s.hwnd != 0) {
            const auto h = static_cast<qvplat::WindowHandle>(s.hwnd);
            if (qvplat::is_window(h) && (s.exe.empty() || qvcap::match_capture_window(h, target))) {
                hwnd = h;
            } else {
                const std::string exe = qv::to_utf8(s.exe);
                std::fprintf(stderr, "the picked window is gone or is no longer %s: looking for %s again\n",
                             exe.c_str(), exe.c_str());
            }
        }
        if (hwnd == 0) {
            if (!s.exe.empty() && qvaudio::find_process_by_name(qv::to_utf8(s.exe)) == 0) {
                std::fprintf(stderr, "process %s not running\n", qv::to_utf8(s.exe).c_str());
                return exit_not_found;
            }
            hwnd = qvcap::find_target_window(target, false).hwnd;
            if (hwnd == 0) {
                std::fputs("window not found\n", stderr);
                return exit_not_found;
            }
        }
        qvcap::remember_target_program(hwnd, target, remembered, path_unreadable);
        const auto info = qvplat::window_info(hwnd);
        pid = info ? info->pid : 0;
        out_text(qv::printf_text("capturing window \"%s\" (pid %lu)\n", info ? info->title.substr(0, 256).c_str() : "",
                     static_cast<unsigned long>(pid)));
        if (pid != 0 && !qvcap::anticheat_safe_active()) {
            std::lock_guard<std::mutex> lock(st.status_mu);
            st.game_exe = qvaudio::path_leaf(qv::to_utf8(qvcap::process_image_path(pid)));
        }
    }

    // Device and video encoder.
    qvsender::VideoStart video;
    if (int r = qvsender::create_device(output ? output->adapter : 0, video, lines)) return end_with(r);
    if (s.gpu_prio_given && s.gpu_prio != 0) out_text(apply_gpu_priority(*video.device, s.gpu_prio));
    // A crash from before the telemetry consent is never reported.
    status.previous_crash =
        crash_to_report(s.previous_crash, s.previous_crash > 0 ? qvdiag::telemetry_consent_since() : 0);

    // The capture-card plan: wait for the Streaming PC's answer.
    CardPlan card_plan;
    if (card_mode) {
        if (s.to_rx) {
            status.start(in.pairing, s);
            const bool stopped =
                !wait_for_answer(*in.stops, in.stop_event, 30.0, [&st] { return st.card_audio.load() >= 0; });
            if (stopped) {
                st.stop.store(true);
                status.join();
                write_sender_status(0);
                return exit_ok;
            }
        }
        card_plan = card_reply_snapshot(st, -1);
        if (card_plan.sound_only) {
            out_text("Capture-card mode: sound only (no video stream); no video encoder opened; the Streaming PC's "
                     "Receiver takes it\n");
        } else {
            out_text(qv::printf_text("Capture-card mode: placeholder picture (%s)\n",
                         !card_plan.layout && st.card_audio.load() == 0
                             ? "the Streaming PC's Receiver is older than 0.9.38a"
                             : "no compatible plugin was confirmed on the Streaming PC"));
        }
        plan_card_sound(s, card_plan.audio_cap);
    }
    const bool sound_only = card_mode && card_plan.sound_only;
    qvsender::VideoEncoderIn vin;
    vin.codec = s.codec;
    vin.width = s.width;
    vin.height = s.height;
    vin.fps = s.fps;
    vin.kbps = s.kbps;
    vin.pool = s.pool;
    vin.preset = s.preset;
    vin.tune = s.tune;
    vin.multipass = s.multipass;
    vin.delay = s.delay;
    vin.hq1440 = s.hd1440;
    vin.amf_lan = s.to_rx;
    vin.qsv_allowed = s.qsv;
    if (!sound_only)
        if (int r = qvsender::open_video(vin, s.kbps_given, video, lines)) return end_with(r);
    const int W = vin.width, H = vin.height, fps = vin.fps;
    // The slate's fonts and drawing go on beside the rest of the set-up and the dial.
    SlateMaker slate_maker;
    if (!sound_only) slate_maker.start(video.device, W, H);

    CodecContextPtr main_aac;
    if (int r = qvsender::open_main_aac(main_aac, lines)) return end_with(r);

    // Extra sound tracks (applications, sound channels, tones, the Music
    // track); with --to-rx the Streaming PC says how many it takes per feed.
    if (track_count_needed(s) && s.to_rx) {
        status.start(in.pairing, s);
        wait_for_track_count(*in.stops, in.stop_event);
    }
    const int per_feed = card_mode ? card_plan.audio_cap : s.to_rx ? st.audio_cap.load() : 0;
    if (const std::string line = drop_sound_channels(s, per_feed); !line.empty()) out_text(line);
    init_sound_roles(s, qvaudio::sound_roles());
    std::vector<ExtraTrack> extra_tracks = extra_sound_tracks(s);
    for (const std::string& line : apply_feed_cap(extra_tracks, per_feed, !s.mic.empty() && !s.mic_into_main))
        out_text(line);
    std::unique_ptr<SenderSound> sound =
        make_sender_sound(s, extra_tracks, {s.synthetic, window_mode, monitor_mode, card_mode});
    st.exclude_music.store(sound->music != nullptr);
    std::vector<ToneTrack> tones;
    int tone_count = 0;
    for (std::size_t q = 0; q < extra_tracks.size(); ++q) {
        ToneTrack t;
        t.title = extra_tracks[q].title;
        t.tone = extra_tracks[q].tone;
        t.hz = t.tone ? 300.0 + 200.0 * static_cast<double>(tone_count++) : 0.0;
        t.set = q;
        int err = 0;
        t.enc = qvsender::open_aac(2, 128000, &err);
        if (!t.enc) {
            std::fprintf(stderr, "aac open failed (%s): %s\n", t.title.c_str(), qvsender::av_error_text(err).c_str());
            return end_with(exit_setup);
        }
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.track_list += (st.track_list.empty() ? "" : "|") + t.title;
        tones.push_back(std::move(t));
    }
    std::string track_names;
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        track_names = st.track_list;
    }
    if (!tones.empty()) out_text("app sound tracks: " + track_names + "\n");
    FramePtr vframe(f.av_frame_alloc());
    qvsender::VideoSend vsend;   // with the second frame for Quick Sync
    if (!vframe || (!sound_only && !qvsender::video_send_setup(vsend, video.encoder))) {
        std::fputs("could not allocate video frame headers\n", stderr);
        return end_with(exit_setup);
    }

    // The encoder's cold start (threads, first key frame) is paid here, not
    // by the first turns of the loop.
    const bool warmed = !sound_only && qvsender::warm_video_encoder(vsend, video.encoder.frame_pool, 2) > 0;

    // The microphone's own track opens before the output.
    SenderMic mic(s, st, out_text);
    mic.open_track(lines);

    // Output container.
    qvsender::OutputPlan plan;
    plan.url = s.url;
    plan.video = sound_only ? nullptr : video.encoder.ctx.get();
    plan.sound_only = sound_only;
    plan.main_sound = main_aac.get();
    plan.sound_source = s.audio;
    for (std::size_t q = 0; q < extra_tracks.size(); ++q) {
        plan.tracks.push_back({extra_tracks[q].title, tones[q].enc.get(), !extra_tracks[q].device.empty()});
        if (extra_tracks[q].music) plan.music_track = static_cast<int>(q);
    }
    plan.mode = qvsender::capture_mode({s.synthetic, s.card, sound_only, s.display, s.test_window});
    plan.layout_announced = card_mode && card_plan.layout;
    plan.srt_latency_ms = s.to_rx ? s.latency_ms : 0;   // only the paired Streaming PC reads it
    plan.track_names = track_names;
    plan.mic = mic.encoder();
    qvsender::OutputStreams out;
    if (!qvsender::open_output(plan, out)) {
        qvsender::close_output(out);
        return end_with(exit_encoder);
    }
    for (std::size_t i = 0; i < tones.size() && i < out.extra.size(); ++i) tones[i].stream = out.extra[i];
    st.cue.store(0);
    st.sync_cues_allowed.store(qvsender::cue_tag_for(plan.video ? plan.video->codec_id : 0, plan.video != nullptr));
    if (s.to_rx && !card_mode) status.start(in.pairing, s);
    const auto plan_changed = [&] { return card_reply_changed(st, card_plan, -1, card_mode, status.running()); };
    const char* const plan_line = "Capture-card sound: the plan or the Streaming PC changed. Starting a fresh feed.\n";
    if (plan_changed()) {
        out_text(plan_line);
        qvsender::close_output(out);
        return end_with(exit_pairing);
    }

    // Dial.
    qvsender::LinkFlags flags{st};
    std::unique_ptr<Ticker> dial_ticker;
    qvsender::LinkHooks hooks;
    hooks.stop_event = [&] {
        return in.stop_event && in.stop_event->valid() &&
               in.stop_event->wait(std::chrono::milliseconds(0)) == qvplat::WaitResult::signalled;
    };
    hooks.stop_file = [&](bool forced) { return in.stops->stop_request_poll(forced); };
    hooks.write_status = [] { write_sender_status(0); };
    hooks.join_status_thread = [&] { status.join(); };
    hooks.set_sending = [&](bool v) {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = v;
    };
    hooks.set_reconnecting = [&](bool v) {
        if (v) st.mic_sending.store(false);
        if (v) qvsender::abandon_cue(st);
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.reconnecting = v;
    };
    hooks.start_dial_ticker = [&] { dial_ticker = std::make_unique<Ticker>(status_refresh, 500); };
    hooks.stop_dial_ticker = [&] { delete_ticker(dial_ticker); };
    hooks.now = [] { return qv::now_seconds(); };
    hooks.sleep_ms = sleep_ms;
    qvsender::DialParams dial;
    // The dial parameters carry a copy of the pairing; its secret goes with them.
    struct WipeDialPairing {
        qvlink::Pairing& p;
        ~WipeDialPairing() { p.wipe_secret(); }
    } wipe_dial{dial.pairing};
    if (s.to_rx && in.passphrase) dial.passphrase = *in.passphrase;
    dial.paired_target = s.to_rx;
    dial.pairing = in.pairing;
    dial.url = s.url;
    dial.retry = s.to_rx;
    dial.run_length = s.seconds;
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        dial.display_name = st.rx_name;
    }
    const int dialled = qvsender::dial_output(dial, &out.ctx->pb, flags, hooks, lines);
    if (dialled != 1) {
        qvsender::close_output(out);
        return end_with(dialled);
    }
    if (plan_changed()) {
        out_text(plan_line);
        qvsender::close_output(out);
        return end_with(exit_pairing);
    }
    if (int r = qvsender::write_output_header(out.ctx); r < 0) {
        std::fprintf(stderr, "header: %s\n", qvsender::av_error_text(r).c_str());
        qvsender::close_output(out);
        return end_with(exit_encoder);
    }
    if (!qvsender::keep_cast_layout(st, card_mode, out.announced_layout, qvsender::opened_layout(plan, out))) {
        std::fputs(qvsender::layout_mismatch_line, stderr);
        qvsender::close_output(out);
        return end_with(exit_encoder);
    }
    if (sound_only)
        out_text(qv::printf_text("sending AAC sound only (%zu track(s)) to %s\n", qvsender::sound_stream_count(out),
                     qvsender::url_for_lines(s.url).c_str()));
    else
        out_text(qv::printf_text("sending %s %dx%d@%d %d kbps (%s) + AAC to %s\n", s.codec == "h264" ? "h264" : "hevc", W, H,
                     fps, vin.kbps, video.encoder.name.c_str(), qvsender::url_for_lines(s.url).c_str()));

    // Pictures.
    std::shared_ptr<gpu::Texture> slate = slate_maker.take();
    if (!slate && !sound_only)
        std::fputs("note: could not draw the Be Right Back screen; a black frame is sent instead\n", stderr);
    std::shared_ptr<gpu::Texture> canvas;
    if (!sound_only) {
        gpu::TextureDesc d;
        d.width = static_cast<std::uint32_t>(W);
        d.height = static_cast<std::uint32_t>(H);
        d.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
        if (video.device->create_texture(d, canvas) != gpu::s_ok || !canvas) {
            std::fputs("could not create the picture canvas\n", stderr);
            qvsender::close_output(out);
            return end_with(exit_setup);
        }
    }
    gpu::VideoProcessor vp;
    if (!sound_only) vp.reserve(static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H));
    StreamAlpha stream_alpha;
    GpuSettle gpu_settle;
    gpu_settle.gpu_sync = s.gpu_sync;
    gpu_settle.flush = s.flush;

    // Capture and sound.
    auto& cs = qvcap::capture_settings();
    cs.frame_rate.store(std::max(fps, 1));
    cs.mode.store(s.cap_rate);
    cs.hold_early.store(s.cap_hold);
    cs.pointer.store(s.draw_pointer);
    qvcap::Latest latest;
    std::atomic<std::uint64_t> cap_counter{0};
    std::unique_ptr<qvcap::Cap> cap;
    if (window_mode) {
        if (const char* why = qvcap::window_capture_state(hwnd, nullptr)) {
            std::fprintf(stderr, "the window can't be captured (%s)\n", why);
            qvsender::close_output(out);
            return end_with(exit_exception);
        }
        if (qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0) {
            std::fputs(anticheat_refusal, stderr);
            qvsender::close_output(out);
            return end_with(exit_exception);
        }
        cap = qvcap::start_window_capture(hwnd, video.device, latest, cap_counter, true);
        if (!cap) {
            qvsender::close_output(out);
            return end_with(qvcap::os_too_old().load() ? exit_old_windows : exit_exception);
        }
    }
    if (test_mode) {
        cap = qvcap::start_window_capture(hwnd, video.device, latest, cap_counter, false);
        if (!cap) {
            qvsender::close_output(out);
            return end_with(qvcap::os_too_old().load() ? exit_old_windows : exit_exception);
        }
    }
    if (card_mode && canvas) {
        gpu::DeviceLockGuard g(video.device->multithread());
        video.device->clear_bgra(*canvas, 0, 0xFF000000u);
        g_frames_captured.fetch_add(1);
    }
    qvcap::DxgiCapture dxgi;
    if (monitor_mode) {
        if (s.display_api_wgc) {
            cap = qvcap::start_monitor_capture(output->monitor, video.device, latest, cap_counter, s.show_whole_screen);
            if (cap) {
                dxgi.lost.store(0);
                out_text(qv::printf_text("display capture: Windows Graphics Capture (monitor), %d a second\n", fps));
            }
        }
        if (!cap)
            qvcap::start_dxgi_capture(dxgi, *output, *video.device, latest, cap_counter, s.show_whole_screen, &st.stop);
    }
    if (s.auto_level && (s.audio == "desktop" || s.audio == "system")) {
        st.auto_level_on.store(false);
        out_text("auto-level off: the sound is the whole desktop, not just the game\n");
    }
    qvaudio::AppSound& game_set = *sound->game;
    qvaudio::GameSoundStarter& starter = sound->starter;
    start_sender_sound(*sound, pid);
    std::vector<float> mix(static_cast<std::size_t>(2 * 4096));
    qvaudio::AutoLevel auto_level;
    auto_level.on = s.auto_level && st.auto_level_on.load() && !s.synthetic;
    st.auto_level_on.store(auto_level.on);   // the status shows what the main track gets
    auto_level.target_db = static_cast<float>(s.target_db);
    auto_level.max_gain_db = static_cast<float>(s.max_gain_db);

    // The sync window; its beep goes to the Game role's playback device.
    SyncFlash sync_flash;
    sync_flash.device_id = qv::to_utf8(s.roles.game_device);
    const SyncLoopSetup sync_setup = sync_loop_setup(s, monitor_mode && output.has_value());
    SyncLoop sync_loop(st, sync_flash, sync_setup, [] { return qvcap::anticheat_probe(); });
    if (card_mode && s.card_sync) sync_flash.start(card_sync_request(sync_setup));

    // Threads beside the loop.
    if (test_mode && s.av_pattern) {
        bool plain = true;
        if (s.beep_wasapi) out_text(test_win.start_wasapi_beeps(plain));
        if (plain && !test_win.start_beeps(""))
            std::fputs("beep: no render endpoint takes the A/V pattern's beep\n", stderr);
    }
    AvProbe av_probe;
    const double hb_limit = watchdog_limit(s.seconds, s.test_window);
    if (heartbeat_wanted(s.quiet, hb_limit)) start_heartbeat(hb_limit, s.quiet);
    LoopTiming loop_timing;
    loop_timing.begin();

    // Writer and sound frames.
    qvsender::OutputWriter w;
    w.output = out.ctx;
    w.video_encoder = plan.video;
    w.video = out.video;
    w.main_sound = out.main_sound;
    w.may_reconnect = s.to_rx;
    w.hevc = s.codec != "h264";
    qvsender::CueMarks cue_marks;
    cue_marks.attach(w);
    w.dial = dial;
    WipeDialPairing wipe_writer_dial{w.dial.pairing};
    std::atomic<std::uint64_t> captured{0};
    w.captured_frames = [&cap_counter] {
        return static_cast<std::uint64_t>(g_frames_captured.load()) + cap_counter.load();
    };
    w.stall_n_out = &st.stall_n;
    w.stall_max_ms_out = &st.stall_max_ms;
    mic.attach(w, out.mic);
    FramePtr main_frame = sound_frame(main_aac.get());
    std::vector<FramePtr> tone_frames;
    for (auto& t : tones) tone_frames.push_back(sound_frame(t.enc.get()));
    if (!main_frame) {
        qvsender::close_output(out);
        return end_with(exit_setup);
    }

    // The sound watchers: application tracks follow their programs and the
    // game sound pauses while an anti-cheat service runs; with --exclude-watch
    // in system mode the tray's keep-off record re-arms the capture.
    std::atomic<std::uint32_t> watch_pid{pid};
    std::atomic<int> watch_blocked{0}, watch_reattach{0};
    qvcap::AntiCheatWatch watch;
    watch.game_mode = window_mode;
    watch.blocked = &watch_blocked;
    watch.reattach = &watch_reattach;
    watch.game_pid = &watch_pid;
    watch.stop = &st.stop;
    hook_anticheat_watch(watch, *sound);
    struct SoundWatchers {
        std::atomic<bool>& stop;
        std::thread anticheat, keep_off;
        void join() {
            stop.store(true);
            if (anticheat.joinable()) anticheat.join();
            if (keep_off.joinable()) keep_off.join();
        }
        ~SoundWatchers() { join(); }
    } watchers{st.stop, {}, {}};
    if (!s.display && !s.card)
        watchers.anticheat = qvplat::start_thread("anti-cheat watch", [&watch] { qvcap::anticheat_watcher(watch); });
    if (s.exclude_watch && s.audio == "system")
        watchers.keep_off = qvaudio::start_keep_off_watcher(
            keep_off, sound->music != nullptr, [&] { restart_game_sound(*sound, watch_pid.load()); }, st.stop);

    if (warmed) w.keyframe_request = true;   // the stream starts on a key frame of its own
    st.stall_n.store(0);
    st.stall_max_ms.store(0);
    CastRecorder cast(st, qv::data_folder(), unix_ms_now);
    cast.start(W, H, fps);
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = true;
    }
    const double offset = st.av_offset_s.load();
    mic.start();
    qv::sender_loop_entered.store(true);

    // The loop.
    PictureState ps;
    std::string window_state;
    TargetNote target_note;
    double next_state = 0, next_search = 0, next_anticheat = 0;
    bool anticheat_flag = false;
    double start = qv::now_seconds();
    bool clock_settled = false;
    cs.grid_anchor.store(start);
    w.clock_origin = start;
    std::int64_t frame_index = 0, audio_written = 0;
    double next_cue_level = 0;
    bool canvas_cued = false;   // a cue frame is left in the canvas
    double next_tick = start + 1.0, next_perf = start + 5.0, next_sound_check = start + 5.0;
    double perf_last = start;
    std::uint64_t perf_captured = 0, perf_encoded = 0;
    std::clock_t perf_cpu = std::clock();
    long reconnects = 0;
    int tick_number = 0;
    long long out_second = 0, skipped_second = 0;
    double acc_get = 0, acc_lock = 0, acc_vp = 0, acc_send = 0, acc_drain = 0, acc_write = 0, acc_total = 0, acc_max = 0;
    double run_total = 0, run_vp = 0, run_send = 0, run_drain = 0;
    long long frames_encoded = 0;
    std::uint64_t bytes_at_tick = 0, written_at_tick = 0, dropped_at_tick = 0;
    std::int64_t encode_errors = 0;
    vsend.encode_errors = &encode_errors;
    LinkStats link_stats;
    UnderrunTally underruns;
    CaptureGapTracker capture_gap;
    std::uint64_t gap_count = 0;
    const auto writer_counts = [&w] {
        return WriterCounts{w.video_written.load(), w.video_dropped.load(), w.video_late.load()};
    };
    double game_sum = 0;
    std::int64_t game_count = 0;
    const auto publish_game_level = [&] {
        if (!s.synthetic) {
            publish_game_levels(auto_level, st);
        } else {
            st.game_db.store(static_cast<float>(level_db(game_sum, game_count)));
        }
        game_sum = 0;
        game_count = 0;
    };
    const int n = main_frame->nb_samples;
    while (!st.stop.load()) {
        if (plan_changed()) {
            out_text(plan_line);
            break;
        }
        if (pump_window_messages()) st.stop.store(true);   // WM_QUIT
        sync_loop.turn(qv::now_seconds());
        if (in.stops->stop_check(in.stop_event)) {
            out_text("stop requested\n");
            break;
        }
        const double now = qv::now_seconds();
        if (s.seconds > 0 && now - start >= s.seconds) break;
        if (test_mode && !test_win.exists()) break;
        // A new telemetry generation: the encode statistics count from here.
        if (link_stats_adopt(link_stats, st.telemetry_epoch.load(), writer_counts()))
            w.stats_generation = link_stats.generation > 0 ? 1 : 0;
        const TurnTiming tt = turn_timing(now, start, frame_index, fps);
        if (tt.early) {
            if (tt.sleep_ms > 0) sleep_ms(tt.sleep_ms);
            continue;
        }
        if (now - perf_last >= 5.0 || now >= next_perf) {
            const double span = now - perf_last;
            const std::clock_t cpu = std::clock();
            out_text(qv::printf_text("video perf: %.1fs captures/s=%.2f encoded/s=%.2f process_cpu_ms=%.1f\n", span,
                         static_cast<double>(g_frames_captured.load() - static_cast<std::int64_t>(perf_captured)) / span,
                         static_cast<double>(frames_encoded - static_cast<long long>(perf_encoded)) / span,
                         static_cast<double>(cpu - perf_cpu) * 1000.0 / CLOCKS_PER_SEC));
            perf_last = now;
            next_perf = now + 5.0;
            perf_captured = static_cast<std::uint64_t>(g_frames_captured.load());
            perf_encoded = static_cast<std::uint64_t>(frames_encoded);
            perf_cpu = cpu;
        }

        // Target note and the picture state.
        std::string note;
        const double t_run = now - start;
        if (s.synthetic) {
            if (s.lose_from >= 0 && s.lose_from <= t_run && t_run < s.lose_to) note = "lost (test)";
        } else if (monitor_mode) {
            const char* posted = latest.note.exchange(nullptr);
            if (cap) dxgi.lost.store(cap->closed() ? 1 : 0);
            const char* n = qvcap::display_capture_note(&dxgi, s.show_whole_screen);
            if (!n && posted && qvcap::is_placement_note(posted)) n = posted;
            note = target_note.update(now, n ? n : "");
            if (note.empty()) {
                const char* r = qvcap::dxgi_capture_reason(&dxgi);
                note = r ? r : (posted ? posted : "");
            }
        } else if (window_mode) {
            const char* posted_c = latest.note.exchange(nullptr);
            const std::string posted = posted_c ? posted_c : "";
            if (now >= next_anticheat) {
                next_anticheat = now + 1.0;
                anticheat_flag = qvcap::anticheat_probe_cached(false) != 0;
            }
            if (anticheat_flag) {
                if (cap) {
                    qvcap::cap_reset(cap);
                    out_text("window capture stopped: an anti-cheat service is running (or can't be checked)\n");
                }
                note = "anti-cheat";
            } else {
                if (now >= next_state || !posted.empty() || !qvplat::is_window(hwnd) || (cap && cap->closed())) {
                    const char* ws = qvcap::window_capture_state(hwnd, cap.get());
                    window_state = ws ? ws : "";
                    next_state = now + 0.5;
                }
                note = window_state.empty() ? posted : window_state;
                if (!cap) note = "closed";
                if (note == "closed" && now >= next_search && !path_unreadable) {
                    next_search = now + 2.0;
                    const auto found = qvcap::anticheat_probe() != 0 ? qvcap::FoundWindow{}
                                                                     : qvcap::find_target_window(target, remembered);
                    if (found.hwnd != 0 && qvcap::window_capture_state(found.hwnd, nullptr) == nullptr) {
                        const auto info = qvplat::window_info(found.hwnd);
                        const std::uint32_t new_pid = info ? info->pid : 0;
                        out_text(qv::printf_text("target is back: same program (%s) and window class, pid %lu: re-attaching "
                                     "capture\n",
                                     qv::to_utf8(target.exe).c_str(), static_cast<unsigned long>(new_pid)));
                        qvcap::cap_reset(cap);
                        hwnd = found.hwnd;
                        cap = qvcap::start_window_capture(hwnd, video.device, latest, cap_counter, true);
                        if (new_pid != pid) {
                            pid = new_pid;
                            watch_pid.store(pid);
                            qvaudio::start_game_sound(starter, pid);
                        }
                        const char* ws = cap ? qvcap::window_capture_state(hwnd, cap.get()) : "closed";
                        window_state = ws ? ws : "";
                        note = window_state;
                    }
                }
            }
        }
        // Capture health, for every capture that has a Cap.
        bool health_note = false;
        if (cap) {
            const HealthStep h = capture_health(cap->watch(!note.empty(), now, watch_tick(tt)), note, ps.prev_note,
                                                monitor_mode);
            note = h.note;
            health_note = h.from_check;
            if (h.fall_back) {
                qvcap::cap_reset(cap);
                qvcap::start_dxgi_capture(dxgi, *output, *video.device, latest, cap_counter, s.show_whole_screen,
                                          &st.stop);
            }
        }
        if (monitor_mode && !cap) qvcap::dup_pause_set(dxgi, !note.empty(), now);
        if (drop_pending(note, cap != nullptr, health_note)) {
            gpu::DeviceLockGuard g(video.device->multithread());
            latest.pending.store(0);
        }
        ps.held_picture = latest.held.texture != nullptr;
        bool brb_changed = false;
        for (const std::string& l :
             picture_step(ps, {now, note, s.brb_after, monitor_mode, monitor_mode ? &target_note : nullptr},
                          brb_changed))
            out_text(l);
        const bool hold_flag = monitor_mode && !note.empty();
        if (st.hold.exchange(hold_flag) != hold_flag) write_sender_status(0);
        if (!ps.held_picture && latest.held.texture) {
            gpu::DeviceLockGuard g(video.device->multithread());
            latest.held = qvcap::PictureSlot{};
        }

        // A connection the reconnect thread made.
        bool relinked = false;
        if (qvsender::take_reconnected(w, hooks)) {
            relinked = true;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(st.status_mu);
                name = st.rx_name;
            }
            out_text(qv::printf_text("reconnected to %s (reconnect #%ld)\n", name.c_str(), ++reconnects));
        }
        if (brb_changed || relinked) {
            st.brb.store(ps.brb);
            mic.restart(ps.brb, now, w, lines);
            st.mic_sending.store(false);
            if (relinked || mic.used()) write_sender_status(0);
        }

        // A turn far behind skips to the present frame.
        if (tt.late) {
            const long long skipped = tt.due_index - frame_index;
            skipped_second += skipped;
            if (link_stats.generation > 0) link_stats.skipped += static_cast<std::uint64_t>(skipped);
            qvsender::stall_report(w, 0, 0, skipped, now, utc_ms_of_day(), lines);
            frame_index = tt.due_index;
            continue;
        }

        // Video.
        const qvsender::CueWindow cue_window = qvsender::read_cue_window(st);
        const std::uint32_t cue = cue_window.running(now);
        const double t0 = qv::now_seconds();
        g_loops.fetch_add(1);
        if (!sound_only)
            capture_gap_turn(capture_gap, gap_count,
                             static_cast<std::uint64_t>(g_frames_captured.load()) + cap_counter.load(),
                             (s.synthetic || cap || monitor_mode) && note.empty() && !ps.brb,
                             static_cast<std::int64_t>(t0 * 1e9));
        g_hb_step.store("hwframe_get_buffer");
        bool ready = false, new_picture = false;
        double t_get = t0, t_lock = t0, t_vp = t0, t_send = t0, t_drain = t0;
        double write_before = w.write_seconds;
        const bool got_frame = !sound_only && f.av_hwframe_get_buffer(video.encoder.frame_pool, vframe.get(), 0) >= 0;
        if (got_frame) {
            t_get = qv::now_seconds();
            g_hb_step.store("lock ctx (encode)");
            {
                gpu::DeviceLockGuard g(video.device->multithread());
                t_lock = qv::now_seconds();
                g_hb_step.store("capture pull");
                if (cap && note.empty()) cap->poll_frame(frame_index);
                g_hb_step.store("video processor");
                PictureTurnIn pin;
                pin.now = now;
                pin.brb_switch_time = ps.brb_switch_time;
                pin.brb = ps.brb;
                pin.note = !note.empty();
                pin.monitor = monitor_mode;
                pin.synthetic = s.synthetic;
                pin.card = card_mode;
                pin.cue = cue != 0;
                pin.slate = slate != nullptr;
                const PictureTurn pt = picture_turn(pin);
                if (cue != 0) {
                    cue_marks.video.push(frame_index, cue);
                    video.device->clear_bgra(*canvas, 0, qvsender::cue_frame_bgra(frame_index, fps));
                    canvas_cued = true;
                } else if (s.synthetic && !ps.brb) {
                    synthetic_draw(frame_index, W, H, canvas->slice(0), canvas->row_pitch());
                    captured.fetch_add(1);
                    g_frames_captured.fetch_add(1);
                } else if (card_mode && canvas_cued) {
                    // The placeholder canvas is painted once; a cue left it grey or white.
                    video.device->clear_bgra(*canvas, 0, 0xFF000000u);
                    canvas_cued = false;
                }
                if (pt.take) new_picture = latest.take(true);
                gpu::Texture* source = canvas.get();
                switch (picture_source(pin, pt, new_picture && latest.read.texture, latest.held.texture != nullptr)) {
                    case PictureSource::taken: source = latest.read.texture.get(); break;
                    case PictureSource::held: source = latest.held.texture.get(); break;
                    case PictureSource::slate: source = slate.get(); break;
                    case PictureSource::black: video.device->clear_bgra(*canvas, 0, 0xFF000000u); break;
                    case PictureSource::canvas: break;
                }
                if (stream_alpha.change(pt.alpha))
                    vp.set_stream_alpha(stream_alpha.enabled(), static_cast<float>(pt.alpha));
                if (s.av_pattern && source != slate.get())
                    av_probe.picture(*source, static_cast<double>(frame_index) / std::max(fps, 1));
                std::uint32_t slice = 0;
                gpu::Texture* target = gpu::frame_texture(vframe.get(), &slice);
                ready = target && vp.blt(*source, 0, nullptr, *target, slice) == gpu::s_ok;
                if (target) settle_after_blit(*video.device, gpu_settle);
            }
            t_vp = qv::now_seconds();
            g_hb_step.store("avcodec_send_frame (video)");
            if (ready) {
                vframe->pts = frame_index;
                const bool key = w.keyframe_request.exchange(false);
                vframe->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
                // A new picture is checked once more just before it goes out.
                const char* late_note = nullptr;
                if (new_picture && monitor_mode) late_note = qvcap::display_capture_note(&dxgi, s.show_whole_screen);
                else if (new_picture) late_note = anticheat_flag ? "anti-cheat" : qvcap::window_capture_state(hwnd, cap.get());
                if (late_note) {
                    qvcap::publish_note(latest.note, late_note);
                    if (monitor_mode && !cap) qvcap::dup_pause_set(dxgi, true, qv::now_seconds());
                    if (key) w.keyframe_request = true;
                } else if (int r = qvsender::send_video_frame(vsend, vframe.get(), lines); r < 0) {
                    ++encode_errors;
                    std::fprintf(stderr, "encode: %s\n", qvsender::av_error_text(r).c_str());
                } else if (r == 0 && new_picture) {
                    gpu::DeviceLockGuard g(video.device->multithread());
                    std::swap(latest.read, latest.held);
                    ps.hold_until = -1;
                }
            }
            f.av_frame_unref(vframe.get());
            t_send = qv::now_seconds();
            g_hb_step.store("drain/write video");
            qvsender::drain_and_write(w, plan.video, out.video, flags, hooks, lines);
            t_drain = qv::now_seconds();
            const double ms_get = (t_get - t0) * 1000, ms_lock = (t_lock - t_get) * 1000,
                         ms_vp = (t_vp - t_lock) * 1000, ms_send = (t_send - t_vp) * 1000,
                         ms_drain = (t_drain - t_send) * 1000, ms_write = (w.write_seconds - write_before) * 1000,
                         ms_total = (t_drain - t0) * 1000;
            acc_get += ms_get;
            acc_lock += ms_lock;
            acc_vp += ms_vp;
            acc_send += ms_send;
            acc_drain += ms_drain;
            acc_write += ms_write;
            acc_total += ms_total;
            acc_max = std::max(acc_max, ms_total);
            run_total += ms_total;
            run_vp += ms_vp;
            run_send += ms_send;
            run_drain += ms_drain;
            ++frames_encoded;
            if (link_stats.generation > 0 && ready)
                link_stats.encode_ms.push_back(ms_send + std::max(ms_drain - ms_write, 0.0));
            qvsender::stall_report(w, ms_total, ms_send, 0, qv::now_seconds(), utc_ms_of_day(), lines);
        }
        // Sound-only sending still moves the frame grid; nothing goes out as
        // video. Without a hardware frame the next turn tries this one again.
        const TurnCounts advance = turn_counts(sound_only, got_frame);
        if (advance.out_second) ++out_second;
        if (advance.frame_index) ++frame_index;
        if (advance.frames_sent) g_frames_sent.fetch_add(1);
        // The clock starts when the first picture is out: a cold encoder's
        // slow first frame must not make the next turns late (a skip and a
        // second key frame right at the start). No sound was made yet.
        if (!clock_settled && frame_index >= 1) {
            clock_settled = true;
            const double over = qv::now_seconds() - (start + 1.0 / std::max(fps, 1));
            if (over > 0) {
                start += over;
                cs.grid_anchor.store(start);
                w.clock_origin = start;
                next_tick += over;
                next_perf += over;
                next_sound_check += over;
                perf_last += over;
            }
        }

        // Sound: the main track, then the tone tracks, 60 ms behind.
        g_hb_step.store("audio");
        const double now_a = qv::now_seconds();
        for (std::int64_t k = mic.main_frames_due(audio_frames_due(now_a, start, offset, audio_written, n), start,
                                                  audio_written, n);
             k > 0; --k) {
            const std::int64_t pos = audio_written;
            if ((!s.synthetic && !ps.brb) || cue != 0) {
                if (mix.size() < static_cast<std::size_t>(2 * n)) mix.resize(static_cast<std::size_t>(2 * n));
                std::fill(mix.begin(), mix.begin() + 2 * n, 0.0f);
                const double t = start + static_cast<double>(pos) / 48000.0;
                if (!s.synthetic && !ps.brb) {
                    game_set.mixer().mix(mix.data(), n, t + offset);
                    mic.feed_game(t + offset, mix.data(), n);
                }
                if (cue != 0) {
                    // The cue beep replaces the mix and is only metered.
                    cue_marks.sound.push(pos, cue);
                    qvsender::cue_beep_fill(mix.data(), n, pos);
                    auto_level.add_to_meter(mix.data(), n);
                } else if (auto_level.on)
                    auto_level.process(mix.data(), n, 48000);
                else
                    auto_level.add_to_meter(mix.data(), n);
                mic.mix_into_main(mix.data(), n, t, ps.brb || cue != 0, w.reconnecting.load());
                if (f.av_frame_make_writable(main_frame.get()) >= 0) {
                    auto* l = reinterpret_cast<float*>(main_frame->data[0]);
                    auto* r = reinterpret_cast<float*>(main_frame->data[1]);
                    for (int i = 0; i < n; ++i) {
                        l[i] = mix[2 * i];
                        r[i] = mix[2 * i + 1];
                        game_sum += static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i];
                    }
                    if (s.av_pattern) av_probe.sound(l, n, pos);
                }
            } else {
                fill_sound(main_frame.get(), [&](int i) {
                    const float v = ps.brb || !s.synthetic ? 0.0f : tone_sample(440.0, pos + i);
                    game_sum += 2.0 * v * v;
                    return v;
                });
            }
            game_count += 2 * n;
            main_frame->pts = audio_written;
            audio_written += n;
            if (f.avcodec_send_frame(main_aac.get(), main_frame.get()) >= 0)
                qvsender::drain_and_write(w, main_aac.get(), out.main_sound, flags, hooks, lines);
        }
        mic.write_track(now_a, start, ps.brb, w.reconnecting.load(), [&](AVCodecContext* enc) {
            qvsender::drain_and_write(w, enc, out.mic, flags, hooks, lines);
        });
        for (std::size_t q = 0; q < tones.size(); ++q) {
            ToneTrack& t = tones[q];
            AVFrame* fr = tone_frames[q].get();
            if (!fr) continue;
            const int m = fr->nb_samples;
            for (std::int64_t k = audio_frames_due(now_a, start, offset, t.written, m); k > 0; --k) {
                const std::int64_t pos = t.written;
                // Its sound set's mix or its tone, metered, then silent behind the slate.
                if (mix.size() < static_cast<std::size_t>(2 * m)) mix.resize(static_cast<std::size_t>(2 * m));
                std::fill(mix.begin(), mix.begin() + 2 * m, 0.0f);
                if (!t.tone)
                    sound->tracks[t.set]->mixer().mix(mix.data(), m,
                                                      start + static_cast<double>(pos) / 48000.0 + offset);
                track_block(mix.data(), m, t.tone, t.hz, pos, ps.brb, t.sum, t.peak, t.count);
                if (f.av_frame_make_writable(fr) >= 0) {
                    const int chans = fr->ch_layout.nb_channels;
                    for (int i = 0; i < m; ++i)
                        for (int ch = 0; ch < chans; ++ch)
                            reinterpret_cast<float*>(fr->data[ch])[i] =
                                mix[2 * static_cast<std::size_t>(i) + (ch > 0 ? 1 : 0)];
                }
                fr->pts = t.written;
                t.written += m;
                if (f.avcodec_send_frame(t.enc.get(), fr) >= 0)
                    qvsender::drain_and_write(w, t.enc.get(), t.stream, flags, hooks, lines);
            }
        }

        // The game's sound, every 5 s: a failure is reported once per episode
        // and the anti-cheat watcher tries the capture again.
        if (s.audio == "game" && !s.synthetic && now_a >= next_sound_check) {
            next_sound_check = now_a + 5.0;
            out_text(check_game_sound(game_set.latest_status(), pid, st.sound_ok, watch_reattach));
        }

        // Once a second.
        g_hb_step.store("pace/sleep");
        const double now_t = qv::now_seconds();
        // The Streaming PC measures during a cue: levels four times a second.
        if (qvsender::cue_level_due(now_t, cue_window.until, next_tick, next_cue_level)) {
            publish_game_level();
            write_sender_status(0);
            next_cue_level = now_t + qvsender::cue_level_period;
        }
        if (now_t >= next_tick) {
            ++tick_number;
            const std::uint64_t from_capture = cap_counter.exchange(0);
            g_frames_captured.fetch_add(static_cast<std::int64_t>(from_capture));
            const std::uint64_t cap_n = captured.exchange(0) + from_capture;
            const std::uint64_t bytes = w.bytes_written.load();
            const double kbps = static_cast<double>(bytes - bytes_at_tick) * 8.0 / 1000.0;
            bytes_at_tick = bytes;
            const double div = out_second > 0 ? static_cast<double>(out_second) : 1.0;
            SecondLine l;
            l.seconds = now_t - start;
            l.out = out_second;
            l.captured = static_cast<long long>(cap_n);
            l.total = acc_total / div;
            l.get = acc_get / div;
            l.lock = acc_lock / div;
            l.vp = acc_vp / div;
            l.send = acc_send / div;
            l.drain = acc_drain / div;
            l.write = acc_write / div;
            l.max_total = acc_max;
            l.brb = ps.brb;
            l.note = note;
            l.audio = s.synthetic ? "440 Hz test tone (synthetic)" : game_set.status_text();
            l.ring = game_set.mixer().largest_buffered();
            l.kbps = kbps;
            out_text(format_second_line(l));
            if (auto_level.on) out_text(auto_level.report_line());
            publish_track_levels(tones, st);
            out_text(mic.second(offset));
            {
                std::vector<std::pair<std::string, std::uint64_t>> dry{{"main", game_set.mixer().underruns()}};
                for (const auto& t : tones)
                    if (!t.tone) dry.emplace_back(t.title, sound->tracks[t.set]->mixer().underruns());
                out_text(underruns.second(dry, st));
            }
            if (!tones.empty()) {
                std::string apps = "        apps:";
                for (auto& t : tones) {
                    const double peak = t.count > 0 ? 20.0 * std::log10(std::max(t.peak, 1e-6)) : -120.0;
                    apps += qv::printf_text("  %s peak %.1f mean %.1f", t.title.c_str(), peak, level_db(t.sum, t.count));
                    t.sum = t.peak = 0;
                    t.count = 0;
                }
                out_text(apps + "\n");
            }
            publish_game_level();
            next_cue_level = now_t + qvsender::cue_level_period;
            update_status_texts(st, now_t);
            write_sender_status(0);
            if (s.to_rx && tick_number % 2 == 1) {
                std::string a, b;
                {
                    std::lock_guard<std::mutex> lock(st.status_mu);
                    a = st.line1;
                    b = st.line2;
                }
                out_text("        THIS PC \xE2\x86\x92 " + a + "\n        LIVE PC \xE2\x86\x92 " + b + "\n");
            }
            const std::uint64_t written = w.video_written.load(), dropped = w.video_dropped.load();
            SecondInput si;
            si.fps_sent = static_cast<std::int64_t>(written - written_at_tick);
            si.encode_ms = acc_total / div;
            si.kbps = kbps;
            si.reconnecting = w.reconnecting.load() ? 1 : 0;
            si.brb = ps.brb ? 1 : 0;
            si.drops = static_cast<std::int64_t>(dropped - dropped_at_tick);
            si.skipped = skipped_second;
            si.encode_errors = encode_errors;
            si.av_offset_ms = offset * 1000.0;
            si.target_fps = fps;
            si.captured_new = cap_n;
            si.capture_running = s.synthetic || cap != nullptr || monitor_mode || card_mode;
            si.sound_only = sound_only;
            si.capture_note = !note.empty();
            take_second_gaps(si, w.max_write_gap_ms, capture_gap);
            const WriterCounts counts = writer_counts();
            publish_encode_stats(st, link_stats, counts, now_t);
            link_stats_next_second(link_stats, counts);
            cast.second(si);
            written_at_tick = written;
            dropped_at_tick = dropped;
            encode_errors = 0;
            out_second = skipped_second = 0;
            acc_get = acc_lock = acc_vp = acc_send = acc_drain = acc_write = acc_total = acc_max = 0;
            next_tick += 1.0;
        }
    }

    // Shutdown.
    st.stop.store(true);
    st.mic_sending.store(false);
    mic.stop();
    status.join();
    watchers.join();
    cast.end();
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = false;
    }
    update_status_texts(st, qv::now_seconds());
    write_sender_status(0);
    qvcap::cap_reset(cap);
    dxgi.stop.store(1);
    if (dxgi.thread.joinable()) dxgi.thread.join();
    stop_sender_sound(*sound);
    test_win.close();
    sync_flash.stop();
    if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
    if (AVIOContext* late = w.fresh.exchange(nullptr)) f.avio_closep(&late);
    bool finished = true;
    if (w.reconnecting.load()) {
        out_text("stopped while reconnecting\n");
        w.reconnecting = false;
        if (!out.ctx || !out.ctx->pb) finished = false;
    }
    if (finished) {
        if (!sound_only) {
            f.avcodec_send_frame(plan.video, nullptr);
            qvsender::drain_and_write(w, plan.video, out.video, flags, hooks, lines);
        }
        f.av_write_trailer(out.ctx);
    }
    qvsender::close_output(out);
    if (!finished) return exit_ok;
    if (w.output_failed) return exit_encoder;   // the file could not be written: not a clean run
    loop_timing.end();
    if (frames_encoded > 0) {
        const double nf = static_cast<double>(frames_encoded);
        out_text(qv::printf_text("summary: %lld frames, encode avg %.2f ms (vp %.2f send %.2f drain %.2f)\n", frames_encoded,
                     run_total / nf, run_vp / nf, run_send / nf, run_drain / nf));
    }
    if (s.av_pattern) {
        if (s.calibrate_s > 0) {
            std::error_code ec;
            std::filesystem::remove(s.url, ec);
        }
        std::vector<std::string> av_lines;
        const int code = av_finish(av_probe, offset * 1000.0, s.calibrate_s > 0, qv::data_folder() / "av-offset.txt",
                                   av_lines);
        for (const auto& l : av_lines) out_text(l);
        if (code != 0) return code;
    }
    out_text("qv_sender: stopped\n");
    return exit_ok;
}

}  // namespace qvsend
