// The start-up of a sending run: the sound sets, the capture target (window,
// program, monitor, capture card, test window or synthetic), the graphics
// device and the video encoder, the capture-card plan the Streaming PC
// answers, and the main and extra sound tracks. Every refusal ends the run
// with its exit code.
#include "sender/run/stream_run.h"

#include <cstdio>
#include <string>

#include "audio/sound_processes.h"
#include "capture/anticheat.h"
#include "capture/capture_settings.h"
#include "common/text/printf_text.h"
#include "common/text/text.h"
#include "diag/telemetry.h"
#include "platform/process/thread_start.h"
#include "sender/sound/sound_channel_plan.h"
#include "sender/sound/sound_feed_cap.h"
#include "sender/sound/sound_status.h"
#include "sender/start/crash_report.h"
#include "sender/start/exit_code.h"

namespace qvsend::run {

using qvsender::ffmpeg;

StageEnd StreamRun::start_up() {
    auto& f = ffmpeg();
    // Sound sets: the keep-off values and sound-channel roles from the command
    // line, and the status file's sound members.
    qvaudio::KeepOffState& keep_off = qvaudio::keep_off_state();
    init_keep_off(s, keep_off);
    init_sound_roles(s, qvaudio::sound_roles());
    use_sound_status_sources(sender_status_sources(), qvaudio::sound_roles(), keep_off, st.exclude_music);

    if (StageEnd end = find_capture_target()) return end;

    // Device and video encoder.
    if (int r = qvsender::create_device(output ? output->adapter : 0, video, lines)) return end_with(r);
    if (s.gpu_prio_given && s.gpu_prio != 0) out_text(apply_gpu_priority(*video.device, s.gpu_prio));
    // A crash from before the telemetry consent is never reported.
    status.previous_crash =
        crash_to_report(s.previous_crash, s.previous_crash > 0 ? qvdiag::telemetry_consent_since() : 0);

    if (card_mode) {
        if (StageEnd end = settle_card_plan()) return end;
    }
    if (StageEnd end = open_video_encoder()) return end;
    if (int r = qvsender::open_main_aac(main_aac, lines)) return end_with(r);
    if (StageEnd end = open_sound_tracks()) return end;
    vframe.reset(f.av_frame_alloc());
    if (!vframe || (!sound_only && !qvsender::video_send_setup(vsend, video.encoder))) {
        std::fputs("could not allocate video frame headers\n", stderr);
        return end_with(exit_setup);
    }

    return std::nullopt;
}

// The capture target: synthetic, capture card, a monitor, the test window or
// the game's window, each announced on the output.
StageEnd StreamRun::find_capture_target() {
    window_mode = !s.synthetic && !s.card && !s.display && !s.test_window;
    monitor_mode = !s.synthetic && !s.card && s.display;
    card_mode = !s.synthetic && s.card;
    test_mode = !s.synthetic && !window_mode && !monitor_mode && !card_mode;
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
        return find_game_window();
    }
    return std::nullopt;
}

// The game's window: the one picked while it is still the program's, else
// found by program, title and class; refused while anti-cheat runs.
StageEnd StreamRun::find_game_window() {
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
    return std::nullopt;
}

// The capture-card plan: the Streaming PC's answer is waited for.
StageEnd StreamRun::settle_card_plan() {
    if (s.to_rx) {
        status.start(in.pairing, s);
        const bool stopped =
            !wait_for_answer(*in.stops, in.stop_event, 30.0, [this] { return st.card_audio.load() >= 0; });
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
    return std::nullopt;
}

// The video encoder at the asked size, rate and options, and the pictures
// at the size it opened.
StageEnd StreamRun::open_video_encoder() {
    sound_only = card_mode && card_plan.sound_only;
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
    // The canvas and the slate are made beside the encoders and the dial;
    // again at the size that opened when the encoder fell back to 1080p.
    if (!sound_only) pictures.start(video.device, vin.width, vin.height, &vp);
    if (!sound_only)
        if (int r = qvsender::open_video(vin, s.kbps_given, video, lines)) return end_with(r);
    if (!sound_only && (vin.width != s.width || vin.height != s.height))
        pictures.start(video.device, vin.width, vin.height, &vp);
    W = vin.width;
    H = vin.height;
    fps = vin.fps;
    return std::nullopt;
}

// Extra sound tracks (applications, sound channels, tones, the Music
// track); with --to-rx the Streaming PC says how many it takes per feed.
StageEnd StreamRun::open_sound_tracks() {
    if (track_count_needed(s) && s.to_rx) {
        status.start(in.pairing, s);
        wait_for_track_count(*in.stops, in.stop_event);
    }
    const int per_feed = card_mode ? card_plan.audio_cap : s.to_rx ? st.audio_cap.load() : 0;
    if (const std::string line = drop_sound_channels(s, per_feed); !line.empty()) out_text(line);
    init_sound_roles(s, qvaudio::sound_roles());
    extra_tracks = extra_sound_tracks(s);
    for (const std::string& line : apply_feed_cap(extra_tracks, per_feed, !s.mic.empty() && !s.mic_into_main))
        out_text(line);
    sound = make_sender_sound(s, extra_tracks, {s.synthetic, window_mode, monitor_mode, card_mode});
    st.exclude_music.store(sound->music != nullptr);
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
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        track_names = st.track_list;
    }
    if (!tones.empty()) out_text("app sound tracks: " + track_names + "\n");
    return std::nullopt;
}

}  // namespace qvsend::run
