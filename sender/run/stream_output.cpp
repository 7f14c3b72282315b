// The output and capture start of a sending run: the microphone's track,
// the output container, the dial and its header, the pictures the loop needs
// (slate, canvas, processor), the capture and sound sources, the sync window,
// the heartbeat, the writer and the watchers beside the loop. Every failure
// ends the run with its exit code.
#include "sender/run/stream_run.h"

#include <algorithm>
#include <cstdio>

#include "common/process/process_state.h"
#include "audio/keep_off_watcher.h"
#include "capture/anticheat.h"
#include "capture/capture_settings.h"
#include "common/files/data_folder.h"
#include "common/text/printf_text.h"
#include "common/text/text.h"
#include "common/time.h"
#include "platform/process/thread_start.h"
#include "sender/media/output_layout.h"
#include "sender/sound/sound_status.h"
#include "sender/start/exit_code.h"

namespace qvsend::run {

namespace gpu = qvplat::gpu;

StageEnd StreamRun::start_output() {
    if (StageEnd end = open_container()) return end;
    if (StageEnd end = dial_and_announce()) return end;
    if (StageEnd end = take_pictures()) return end;
    if (StageEnd end = start_capture_and_sound()) return end;
    start_beside_loop();
    if (StageEnd end = start_writer()) return end;
    start_watchers_and_send();
    return std::nullopt;
}

// The microphone's track and the output container; the encoder warms up
// beside what follows.
StageEnd StreamRun::open_container() {
    // The microphone's own track opens before the output.
    mic.emplace(s, st, out_text);
    mic->open_track(lines);

    // Output container.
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
    plan.mic = mic->encoder();
    if (!qvsender::open_output(plan, out)) {
        qvsender::close_output(out);
        return end_with(exit_encoder);
    }
    for (std::size_t i = 0; i < tones.size() && i < out.extra.size(); ++i) tones[i].stream = out.extra[i];
    // The encoder warms up beside the dial, the header and the capture start.
    if (!sound_only) warmup.start(vsend, video.encoder.frame_pool, 1);
    st.cue.store(0);
    st.sync_cues_allowed.store(qvsender::cue_tag_for(plan.video ? plan.video->codec_id : 0, plan.video != nullptr));
    if (s.to_rx && !card_mode) status.start(in.pairing, s);
    if (plan_changed()) {
        out_text(plan_line);
        qvsender::close_output(out);
        return end_with(exit_pairing);
    }
    return std::nullopt;
}

// The dial with its hooks, the header, the layout check, and the line that
// says what is sent where.
StageEnd StreamRun::dial_and_announce() {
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
    return std::nullopt;
}

// Pictures, made beside the encoders and the dial.
StageEnd StreamRun::take_pictures() {
    PicturePrep::Made made = pictures.take();
    slate = std::move(made.slate);
    if (!slate && !sound_only)
        std::fputs("note: could not draw the Be Right Back screen; a black frame is sent instead\n", stderr);
    if (!sound_only) {
        canvas = std::move(made.canvas);
        if (!canvas) {
            std::fputs("could not create the picture canvas\n", stderr);
            qvsender::close_output(out);
            return end_with(exit_setup);
        }
    }
    gpu_settle.gpu_sync = s.gpu_sync;
    gpu_settle.flush = s.flush;
    return std::nullopt;
}

// Capture and sound.
StageEnd StreamRun::start_capture_and_sound() {
    auto& cs = qvcap::capture_settings();
    cs.frame_rate.store(std::max(fps, 1));
    cs.mode.store(s.cap_rate);
    cs.hold_early.store(s.cap_hold);
    cs.pointer.store(s.draw_pointer);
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
    start_sender_sound(*sound, pid);
    mix.assign(static_cast<std::size_t>(2 * 4096), 0.0f);
    auto_level.on = s.auto_level && st.auto_level_on.load() && !s.synthetic;
    st.auto_level_on.store(auto_level.on);   // the status shows what the main track gets
    auto_level.target_db = static_cast<float>(s.target_db);
    auto_level.max_gain_db = static_cast<float>(s.max_gain_db);
    return std::nullopt;
}

// The sync window (its beep goes to the Game role's playback device), then
// the threads beside the loop and the loop's timer period.
void StreamRun::start_beside_loop() {
    sync_flash.device_id = qv::to_utf8(s.roles.game_device);
    const SyncLoopSetup sync_setup = sync_loop_setup(s, monitor_mode && output.has_value());
    sync_loop.emplace(st, sync_flash, sync_setup, [] { return qvcap::anticheat_probe(); });
    if (card_mode && s.card_sync) sync_flash.start(card_sync_request(sync_setup));
    if (test_mode && s.av_pattern) {
        bool plain = true;
        if (s.beep_wasapi) out_text(test_win.start_wasapi_beeps(plain));
        if (plain && !test_win.start_beeps(""))
            std::fputs("beep: no render endpoint takes the A/V pattern's beep\n", stderr);
    }
    const double hb_limit = watchdog_limit(s.seconds, s.test_window);
    if (heartbeat_wanted(s.quiet, hb_limit)) start_heartbeat(hb_limit, s.quiet);
    loop_timing.begin();
}

// Writer and sound frames.
StageEnd StreamRun::start_writer() {
    w.output = out.ctx;
    w.video_encoder = plan.video;
    w.video = out.video;
    w.main_sound = out.main_sound;
    w.may_reconnect = s.to_rx;
    w.hevc = s.codec != "h264";
    cue_marks.attach(w);
    w.dial = dial;
    w.captured_frames = [this] {
        return static_cast<std::uint64_t>(g_frames_captured.load()) + cap_counter.load();
    };
    w.stall_n_out = &st.stall_n;
    w.stall_max_ms_out = &st.stall_max_ms;
    mic->attach(w, out.mic);
    main_frame = sound_frame(main_aac.get());
    for (auto& t : tones) tone_frames.push_back(sound_frame(t.enc.get()));
    if (!main_frame) {
        qvsender::close_output(out);
        return end_with(exit_setup);
    }
    return std::nullopt;
}

// The sound watchers: application tracks follow their programs and the
// game sound pauses while an anti-cheat service runs; with --exclude-watch
// in system mode the tray's keep-off record re-arms the capture. Then the
// first key frame is asked for, the cast recorder starts and sending begins.
void StreamRun::start_watchers_and_send() {
    qvaudio::KeepOffState& keep_off = qvaudio::keep_off_state();
    watch_pid.store(pid);
    watch.game_mode = window_mode;
    watch.blocked = &watch_blocked;
    watch.reattach = &watch_reattach;
    watch.game_pid = &watch_pid;
    watch.stop = &st.stop;
    hook_anticheat_watch(watch, *sound);
    if (!s.display && !s.card)
        watchers.anticheat = qvplat::start_thread("anti-cheat watch", [this] { qvcap::anticheat_watcher(watch); });
    if (s.exclude_watch && s.audio == "system")
        watchers.keep_off = qvaudio::start_keep_off_watcher(
            keep_off, sound->music != nullptr, [&] { restart_game_sound(*sound, watch_pid.load()); }, st.stop);
    // The stream starts on a key frame of its own.
    warmed = warmup.join() > 0;
    if (warmed) w.keyframe_request = true;
    st.stall_n.store(0);
    st.stall_max_ms.store(0);
    cast.emplace(st, qv::data_folder(), unix_ms_now);
    cast->start(W, H, fps);
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = true;
    }
    offset = st.av_offset_s.load();
    mic->start();
    qv::sender_loop_entered.store(true);
}

}  // namespace qvsend::run
