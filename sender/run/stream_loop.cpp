// The main loop of a sending run, one turn per video frame until a stop:
// the target note, hold and Be-right-back, a re-established link, the skip
// of late turns, the picture through the video processor into the encoder,
// the sound tracks 60 ms behind, and the once-a-second line, status and
// statistics. Each step of a turn is a function of its own below, in the
// order the turn runs them.
#include "sender/run/stream_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "capture/anticheat.h"
#include "capture/capture_notes.h"
#include "capture/capture_settings.h"
#include "common/log_words.h"
#include "common/text/printf_text.h"
#include "common/text/text.h"
#include "common/time.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "sender/loop/turn_times.h"
#include "sender/loop/window_messages.h"
#include "sender/sound/sound_status.h"
#include "sender/status/encode_stats.h"
#include "sender/status/status_texts.h"

namespace qvsend::run {

using qvsender::ffmpeg;
namespace gpu = qvplat::gpu;

// What the loop keeps from one turn to the next.
struct LoopVars {
    PictureState ps;
    std::string window_state;
    TargetNote target_note;
    double next_state = 0, next_search = 0, next_anticheat = 0;
    bool anticheat_flag = false;
    double start = 0;
    bool clock_settled = false;   // a cold encoder moves the clock after its first picture
    std::int64_t frame_index = 0, audio_written = 0;
    double next_cue_level = 0;
    bool canvas_cued = false;   // a cue frame is left in the canvas
    double next_tick = 0, next_perf = 0, next_sound_check = 0;
    double perf_last = 0;
    std::uint64_t perf_captured = 0, perf_encoded = 0;
    std::clock_t perf_cpu = 0;
    long reconnects = 0;
    int tick_number = 0;
    long long out_second = 0, skipped_second = 0;
    TurnTimes times;   // this second's video turns
    std::uint64_t bytes_at_tick = 0, written_at_tick = 0, dropped_at_tick = 0;
    long link_losses_at_tick = 0;   // reconnections started, as of the last tick
    std::int64_t encode_errors = 0;
    LinkStats link_stats;
    UnderrunTally underruns;
    DroppedSoundTally dropped;
    CaptureGapTracker capture_gap;
    std::uint64_t gap_count = 0;
    double game_sum = 0;
    std::int64_t game_count = 0;
};

// Fills a planar stereo frame from a per-sample function.
namespace {

template <typename F>
bool fill_sound(AVFrame* fr, F sample) {
    if (ffmpeg().av_frame_make_writable(fr) < 0) return false;
    for (int i = 0; i < fr->nb_samples; ++i) {
        const float v = sample(i);
        for (int ch = 0; ch < fr->ch_layout.nb_channels; ++ch) reinterpret_cast<float*>(fr->data[ch])[i] = v;
    }
    return true;
}

WriterCounts writer_counts(const qvsender::OutputWriter& w) {
    return WriterCounts{w.video_written.load(), w.video_dropped.load(), w.video_late.load()};
}

}  // namespace

void StreamRun::loop() {
    auto& cs = qvcap::capture_settings();
    LoopVars v;
    v.start = qv::now_seconds();
    v.clock_settled = warmed;
    cs.grid_anchor.store(v.start);
    w.clock_origin = v.start;
    v.next_tick = v.start + 1.0;
    v.next_perf = v.start + 5.0;
    v.next_sound_check = v.start + 5.0;
    v.perf_last = v.start;
    v.perf_cpu = std::clock();
    vsend.encode_errors = &v.encode_errors;
    while (!st.stop.load()) {
        if (plan_changed()) {
            out_text(plan_line);
            break;
        }
        if (pump_window_messages()) st.stop.store(true);   // WM_QUIT
        sync_loop->turn(qv::now_seconds());
        if (in.stops->stop_check(in.stop_event)) {
            out_text("stop requested\n");
            break;
        }
        const double now = qv::now_seconds();
        if (s.seconds > 0 && now - v.start >= s.seconds) break;
        if (test_mode && !test_win.exists()) break;
        // A new telemetry generation: the encode statistics count from here.
        if (link_stats_adopt(v.link_stats, st.telemetry_epoch.load(), writer_counts(w)))
            w.stats_generation = v.link_stats.generation > 0 ? 1 : 0;
        const TurnTiming tt = turn_timing(now, v.start, v.frame_index, fps);
        if (tt.early) {
            // The encoder works beside the loop: the packets it finished
            // since the picture went in go out before the next is due.
            if (!sound_only) qvsender::drain_and_write(w, plan.video, out.video, flags, hooks, lines);
            // The last stretch before the due time is too short for a
            // timer-period sleep; a precise wait to the due time takes its
            // place rather than turns run back to back.
            if (tt.sleep_ms > 0) sleep_ms(tt.sleep_ms);
            else wait_seconds(tt.until_due);
            continue;
        }
        perf_line(v, now);
        std::string note = target_note(v, now);
        const bool brb_changed = picture_rules(v, now, tt, note);
        relink(v, now, brb_changed);

        // A turn far behind skips to the present frame.
        if (tt.late) {
            const long long skipped = tt.due_index - v.frame_index;
            v.skipped_second += skipped;
            if (v.link_stats.generation > 0) v.link_stats.skipped += static_cast<std::uint64_t>(skipped);
            qvsender::stall_report(w, 0, 0, skipped, now, utc_ms_of_day(), lines);
            v.frame_index = tt.due_index;
            continue;
        }

        const qvsender::CueWindow cue_window = qvsender::read_cue_window(st);
        const std::uint32_t cue = cue_window.running(now);
        const bool got_frame = video_turn(v, note, cue);
        // Sound-only sending still moves the frame grid; nothing goes out as
        // video. Without a hardware frame the next turn tries this one again.
        const TurnCounts advance = turn_counts(sound_only, got_frame);
        if (advance.out_second) ++v.out_second;
        if (advance.frame_index) ++v.frame_index;
        if (advance.frames_sent) g_frames_sent.fetch_add(1);
        settle_clock(v);
        sound_tracks(v, cue);
        once_a_second(v, note, cue_window);
    }

}

// Every 5 s: captures and encoded pictures per second and the process's CPU.
void StreamRun::perf_line(LoopVars& v, double now) {
    if (now - v.perf_last >= 5.0 || now >= v.next_perf) {
        const double span = now - v.perf_last;
        const std::clock_t cpu = std::clock();
        out_text(qv::printf_text("video perf: %.1fs captures/s=%.2f encoded/s=%.2f process_cpu_ms=%.1f\n", span,
                     static_cast<double>(g_frames_captured.load() - static_cast<std::int64_t>(v.perf_captured)) / span,
                     static_cast<double>(frames_encoded - static_cast<long long>(v.perf_encoded)) / span,
                     static_cast<double>(cpu - v.perf_cpu) * 1000.0 / CLOCKS_PER_SEC));
        v.perf_last = now;
        v.next_perf = now + 5.0;
        v.perf_captured = static_cast<std::uint64_t>(g_frames_captured.load());
        v.perf_encoded = static_cast<std::uint64_t>(frames_encoded);
        v.perf_cpu = cpu;
    }
}

// This turn's target note (empty: none) by capture mode.
std::string StreamRun::target_note(LoopVars& v, double now) {
    std::string note;
    const double t_run = now - v.start;
    if (s.synthetic) {
        if (s.lose_from >= 0 && s.lose_from <= t_run && t_run < s.lose_to) note = "lost (test)";
    } else if (monitor_mode) {
        const char* posted = latest.note.exchange(nullptr);
        if (cap) dxgi.lost.store(cap->closed() ? 1 : 0);
        const char* n = qvcap::display_capture_note(&dxgi, s.show_whole_screen);
        if (!n && posted && qvcap::is_placement_note(posted)) n = posted;
        note = v.target_note.update(now, n ? n : "");
        if (note.empty()) {
            const char* r = qvcap::dxgi_capture_reason(&dxgi);
            note = r ? r : (posted ? posted : "");
        }
    } else if (window_mode) {
        note = window_note(v, now);
    }
    return note;
}

// The game window's note: anti-cheat, its capture state, or a closed window
// that is found again and re-attached.
std::string StreamRun::window_note(LoopVars& v, double now) {
    std::string note;
    const char* posted_c = latest.note.exchange(nullptr);
    const std::string posted = posted_c ? posted_c : "";
    if (now >= v.next_anticheat) {
        v.next_anticheat = now + 1.0;
        v.anticheat_flag = qvcap::anticheat_probe_cached(false) != 0;
    }
    if (v.anticheat_flag) {
        if (cap) {
            qvcap::cap_reset(cap);
            out_text("window capture stopped: an anti-cheat service is running (or can't be checked)\n");
        }
        note = "anti-cheat";
    } else {
        if (now >= v.next_state || !posted.empty() || !qvplat::is_window(hwnd) || (cap && cap->closed())) {
            const char* ws = qvcap::window_capture_state(hwnd, cap.get());
            v.window_state = ws ? ws : "";
            v.next_state = now + 0.5;
        }
        note = v.window_state.empty() ? posted : v.window_state;
        if (!cap) note = "closed";
        if (note == "closed" && now >= v.next_search && !path_unreadable) {
            v.next_search = now + 2.0;
            reattach_window(v, note);
        }
    }
    return note;
}

// The same program's window with the same class is back: capture it again
// (and its sound, when the program is a new process).
void StreamRun::reattach_window(LoopVars& v, std::string& note) {
    const auto found = qvcap::anticheat_probe() != 0 ? qvcap::FoundWindow{}
                                                     : qvcap::find_target_window(target, remembered);
    if (found.hwnd != 0 && qvcap::window_capture_state(found.hwnd, nullptr) == nullptr) {
        const auto info = qvplat::window_info(found.hwnd);
        const std::uint32_t new_pid = info ? info->pid : 0;
        out_text(qv::printf_text("%s: same program (%s) and window class, pid %lu: re-attaching capture\n",
                                 qv::target_back_words, qv::to_utf8(target.exe).c_str(),
                                 static_cast<unsigned long>(new_pid)));
        qvcap::cap_reset(cap);
        hwnd = found.hwnd;
        cap = qvcap::start_window_capture(hwnd, video.device, latest, cap_counter, true);
        if (new_pid != pid) {
            pid = new_pid;
            watch_pid.store(pid);
            qvaudio::start_game_sound(sound->starter, pid);
        }
        const char* ws = cap ? qvcap::window_capture_state(hwnd, cap.get()) : "closed";
        v.window_state = ws ? ws : "";
        note = v.window_state;
    }
}

// The capture's health, the pending and held pictures, hold and
// Be-right-back. True when Be-right-back flipped.
bool StreamRun::picture_rules(LoopVars& v, double now, const TurnTiming& tt, std::string& note) {
    // Capture health, for every capture that has a Cap.
    bool health_note = false;
    if (cap) {
        const HealthStep h = capture_health(cap->watch(!note.empty(), now, watch_tick(tt)), note, v.ps.prev_note,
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
    v.ps.held_picture = latest.held.texture != nullptr;
    bool brb_changed = false;
    for (const std::string& l :
         picture_step(v.ps,
                      {now, note, s.brb_after, monitor_mode, monitor_mode ? &v.target_note : nullptr,
                       frame_stamp(v.start, tt.late ? tt.due_index : v.frame_index, fps)},
                      brb_changed))
        out_text(l);
    const bool hold_flag = monitor_mode && !note.empty();
    if (st.hold.exchange(hold_flag) != hold_flag) write_sender_status(0);
    if (!v.ps.held_picture && latest.held.texture) {
        gpu::DeviceLockGuard g(video.device->multithread());
        latest.held = qvcap::PictureSlot{};
    }
    return brb_changed;
}

// A connection the reconnect thread made; the mic restarts with it and with
// a Be-right-back flip.
void StreamRun::relink(LoopVars& v, double now, bool brb_changed) {
    bool relinked = false;
    if (qvsender::take_reconnected(w, hooks)) {
        relinked = true;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(st.status_mu);
            name = st.rx_name;
        }
        out_text(qv::printf_text("reconnected to %s (reconnect #%ld)\n", name.c_str(), ++v.reconnects));
    }
    if (brb_changed || relinked) {
        st.brb.store(v.ps.brb);
        mic->restart(v.ps.brb, now, w, lines);
        st.mic_sending.store(false);
        if (relinked || mic->used()) write_sender_status(0);
    }
}

// The video turn: a hardware frame, the picture into it, the encoder and
// the write, each stage timed. False when no hardware frame was had.
bool StreamRun::video_turn(LoopVars& v, const std::string& note, std::uint32_t cue) {
    auto& f = ffmpeg();
    const double t0 = qv::now_seconds();
    g_loops.fetch_add(1);
    if (!sound_only)
        capture_gap_turn(v.capture_gap, v.gap_count,
                         static_cast<std::uint64_t>(g_frames_captured.load()) + cap_counter.load(),
                         (s.synthetic || cap || monitor_mode) && note.empty() && !v.ps.brb,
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
            if (cap && note.empty()) cap->poll_frame(v.frame_index);
            g_hb_step.store("video processor");
            ready = draw_picture(v, note, cue, new_picture);
        }
        t_vp = qv::now_seconds();
        g_hb_step.store("avcodec_send_frame (video)");
        if (ready) send_picture(v, new_picture);
        f.av_frame_unref(vframe.get());
        t_send = qv::now_seconds();
        g_hb_step.store("drain/write video");
        qvsender::drain_and_write(w, plan.video, out.video, flags, hooks, lines);
        t_drain = qv::now_seconds();
        const double ms_get = (t_get - t0) * 1000, ms_lock = (t_lock - t_get) * 1000,
                     ms_vp = (t_vp - t_lock) * 1000, ms_send = (t_send - t_vp) * 1000,
                     ms_drain = (t_drain - t_send) * 1000, ms_write = (w.write_seconds - write_before) * 1000,
                     ms_total = (t_drain - t0) * 1000;
        v.times.add({ms_get, ms_lock, ms_vp, ms_send, ms_drain, ms_write, ms_total});
        run_total += ms_total;
        run_vp += ms_vp;
        run_send += ms_send;
        run_drain += ms_drain;
        ++frames_encoded;
        if (v.link_stats.generation > 0 && ready)
            v.link_stats.encode_ms.push_back(ms_send + std::max(ms_drain - ms_write, 0.0));
        qvsender::stall_report(w, ms_total, ms_send, 0, qv::now_seconds(), utc_ms_of_day(), lines);
    }
    return got_frame;
}

// Under the device lock: the cue, synthetic or placeholder canvas, the
// picture this turn shows, and its blit into the hardware frame. True when
// the frame holds it; `new_picture` when a new capture was taken.
bool StreamRun::draw_picture(LoopVars& v, const std::string& note, std::uint32_t cue,
                             bool& new_picture) {
    PictureTurnIn pin;
    pin.frame_time = frame_stamp(v.start, v.frame_index, fps);
    pin.brb_switch_time = v.ps.brb_switch_time;
    pin.brb = v.ps.brb;
    pin.note = !note.empty();
    pin.monitor = monitor_mode;
    pin.synthetic = s.synthetic;
    pin.card = card_mode;
    pin.cue = cue != 0;
    pin.slate = slate != nullptr;
    const PictureTurn pt = picture_turn(pin);
    if (cue != 0) {
        cue_marks.video.push(v.frame_index, cue);
        video.device->clear_bgra(*canvas, 0, qvsender::cue_frame_bgra(v.frame_index, fps));
        v.canvas_cued = true;
    } else if (s.synthetic && !v.ps.brb) {
        video.device->clear_bgra(*canvas, 0, bgra_of(synthetic_background(v.frame_index)));
        for (const SynthRect& r : synthetic_rects(v.frame_index, W, H))
            video.device->clear_view(*canvas, 0, bgra_of(r.colour),
                                     {static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                                      static_cast<std::uint32_t>(r.right), static_cast<std::uint32_t>(r.bottom)});
        captured.fetch_add(1);
        g_frames_captured.fetch_add(1);
    } else if (card_mode && v.canvas_cued) {
        // The placeholder canvas is painted once; a cue left it grey or white.
        video.device->clear_bgra(*canvas, 0, 0xFF000000u);
        v.canvas_cued = false;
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
        av_probe.picture(*source, static_cast<double>(v.frame_index) / std::max(fps, 1));
    std::uint32_t slice = 0;
    gpu::Texture* frame_tex = gpu::frame_texture(vframe.get(), &slice);
    const bool ready = frame_tex && vp.blt(*source, 0, nullptr, *frame_tex, slice) == gpu::s_ok;
    if (frame_tex) settle_after_blit(*video.device, gpu_settle);
    return ready;
}

// The ready frame into the encoder, unless the capture turned bad just now;
// a new picture sent becomes the held one.
void StreamRun::send_picture(LoopVars& v, bool new_picture) {
    vframe->pts = v.frame_index;
    const bool key = w.keyframe_request.exchange(false);
    vframe->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // A new picture is checked once more just before it goes out.
    const char* late_note = nullptr;
    if (new_picture && monitor_mode) late_note = qvcap::display_capture_note(&dxgi, s.show_whole_screen);
    else if (new_picture) late_note = v.anticheat_flag ? "anti-cheat" : qvcap::window_capture_state(hwnd, cap.get());
    if (late_note) {
        qvcap::publish_note(latest.note, late_note);
        if (monitor_mode && !cap) qvcap::dup_pause_set(dxgi, true, qv::now_seconds());
        if (key) w.keyframe_request = true;
    } else if (int r = qvsender::send_video_frame(vsend, vframe.get(), lines); r < 0) {
        ++v.encode_errors;
        std::fprintf(stderr, "encode: %s\n", qvsender::av_error_text(r).c_str());
    } else if (r == 0 && new_picture) {
        gpu::DeviceLockGuard g(video.device->multithread());
        std::swap(latest.read, latest.held);
        v.ps.hold_until = -1;
    }
}

// With a cold encoder (no warm-up picture went through it) the clock
// starts when the first picture is out: its slow first frame must not
// make the next turns late (a skip and a second key frame right at
// the start). No sound was made yet.
void StreamRun::settle_clock(LoopVars& v) {
    if (!v.clock_settled && v.frame_index >= 1) {
        v.clock_settled = true;
        const double over = qv::now_seconds() - (v.start + 1.0 / std::max(fps, 1));
        if (over > 0) {
            v.start += over;
            qvcap::capture_settings().grid_anchor.store(v.start);
            w.clock_origin = v.start;
            v.next_tick += over;
            v.next_perf += over;
            v.next_sound_check += over;
            v.perf_last += over;
        }
    }
}

// Sound: the main track, then the tone tracks, 60 ms behind; and every 5 s
// the game's sound check.
void StreamRun::sound_tracks(LoopVars& v, std::uint32_t cue) {
    g_hb_step.store("audio");
    const double now_a = qv::now_seconds();
    main_sound(v, now_a, cue);
    mic->write_track(now_a, v.start, v.ps.brb, w.reconnecting.load(), [&](AVCodecContext* enc) {
        qvsender::drain_and_write(w, enc, out.mic, flags, hooks, lines);
    });
    tone_tracks(v, now_a);

    // The game's sound, every 5 s: a failure is reported once per episode
    // and the anti-cheat watcher tries the capture again.
    if (s.audio == "game" && !s.synthetic && now_a >= v.next_sound_check) {
        v.next_sound_check = now_a + 5.0;
        out_text(check_game_sound(sound->game->latest_status(), pid, st.sound_ok, watch_reattach));
    }
}

// The main track's frames due: the game's mix (or the cue beep, or the
// synthetic tone) with the mic mixed in, metered, encoded and written.
void StreamRun::main_sound(LoopVars& v, double now_a, std::uint32_t cue) {
    auto& f = ffmpeg();
    qvaudio::AppSound& game_set = *sound->game;
    const int n = main_frame->nb_samples;
    for (std::int64_t k = mic->main_frames_due(audio_frames_due(now_a, v.start, offset, v.audio_written, n), v.start,
                                              v.audio_written, n);
         k > 0; --k) {
        const std::int64_t pos = v.audio_written;
        if ((!s.synthetic && !v.ps.brb) || cue != 0) {
            if (mix.size() < static_cast<std::size_t>(2 * n)) mix.resize(static_cast<std::size_t>(2 * n));
            std::fill(mix.begin(), mix.begin() + 2 * n, 0.0f);
            const double t = v.start + static_cast<double>(pos) / 48000.0;
            if (!s.synthetic && !v.ps.brb) {
                game_set.mixer().mix(mix.data(), n, t + offset);
                mic->feed_game(t + offset, mix.data(), n);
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
            mic->mix_into_main(mix.data(), n, t, v.ps.brb || cue != 0, w.reconnecting.load());
            if (f.av_frame_make_writable(main_frame.get()) >= 0) {
                auto* l = reinterpret_cast<float*>(main_frame->data[0]);
                auto* r = reinterpret_cast<float*>(main_frame->data[1]);
                for (int i = 0; i < n; ++i) {
                    l[i] = mix[2 * i];
                    r[i] = mix[2 * i + 1];
                    v.game_sum += static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i];
                }
                if (s.av_pattern) av_probe.sound(l, n, pos);
            }
        } else {
            fill_sound(main_frame.get(), [&](int i) {
                const float x = v.ps.brb || !s.synthetic ? 0.0f : tone_sample(440.0, pos + i);
                v.game_sum += 2.0 * x * x;
                return x;
            });
        }
        v.game_count += 2 * n;
        main_frame->pts = v.audio_written;
        v.audio_written += n;
        if (f.avcodec_send_frame(main_aac.get(), main_frame.get()) >= 0)
            qvsender::drain_and_write(w, main_aac.get(), out.main_sound, flags, hooks, lines);
    }
}

// The extra tracks' frames due: each its sound set's mix or its tone.
void StreamRun::tone_tracks(LoopVars& v, double now_a) {
    auto& f = ffmpeg();
    for (std::size_t q = 0; q < tones.size(); ++q) {
        ToneTrack& t = tones[q];
        AVFrame* fr = tone_frames[q].get();
        if (!fr) continue;
        const int m = fr->nb_samples;
        for (std::int64_t k = audio_frames_due(now_a, v.start, offset, t.written, m); k > 0; --k) {
            const std::int64_t pos = t.written;
            // Its sound set's mix or its tone, metered, then silent behind the slate.
            if (mix.size() < static_cast<std::size_t>(2 * m)) mix.resize(static_cast<std::size_t>(2 * m));
            std::fill(mix.begin(), mix.begin() + 2 * m, 0.0f);
            if (!t.tone)
                sound->tracks[t.set]->mixer().mix(mix.data(), m,
                                                  v.start + static_cast<double>(pos) / 48000.0 + offset);
            track_block(mix.data(), m, t.tone, t.hz, pos, v.ps.brb, t.sum, t.peak, t.count);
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
}

// The game level for the status: the auto level's, or the synthetic tone's
// from the sums since the last publish.
void StreamRun::publish_game_level(LoopVars& v) {
    if (!s.synthetic) {
        publish_game_levels(auto_level, st);
    } else {
        st.game_db.store(static_cast<float>(level_db(v.game_sum, v.game_count)));
    }
    v.game_sum = 0;
    v.game_count = 0;
}

// The levels four times a second during a cue, and the once-a-second work.
void StreamRun::once_a_second(LoopVars& v, const std::string& note, const qvsender::CueWindow& cue_window) {
    g_hb_step.store("pace/sleep");
    const double now_t = qv::now_seconds();
    // The Streaming PC measures during a cue: levels four times a second.
    if (qvsender::cue_level_due(now_t, cue_window.until, v.next_tick, v.next_cue_level)) {
        publish_game_level(v);
        write_sender_status(0);
        v.next_cue_level = now_t + qvsender::cue_level_period;
    }
    if (now_t >= v.next_tick) {
        ++v.tick_number;
        const std::uint64_t from_capture = cap_counter.exchange(0);
        g_frames_captured.fetch_add(static_cast<std::int64_t>(from_capture));
        const std::uint64_t cap_n = captured.exchange(0) + from_capture;
        const std::uint64_t bytes = w.bytes_written.load();
        const double kbps = static_cast<double>(bytes - v.bytes_at_tick) * 8.0 / 1000.0;
        v.bytes_at_tick = bytes;
        const double div = v.out_second > 0 ? static_cast<double>(v.out_second) : 1.0;
        second_lines(v, note, now_t, cap_n, kbps, div);
        publish_game_level(v);
        v.next_cue_level = now_t + qvsender::cue_level_period;
        update_status_texts(st, now_t);
        write_sender_status(0);
        if (s.to_rx && v.tick_number % 2 == 1) {
            std::string a, b;
            {
                std::lock_guard<std::mutex> lock(st.status_mu);
                a = st.line1;
                b = st.line2;
            }
            out_text("        THIS PC \xE2\x86\x92 " + a + "\n        LIVE PC \xE2\x86\x92 " + b + "\n");
        }
        second_stats(v, note, now_t, cap_n, kbps, div);
        v.next_tick += 1.0;
    }
}

// The second's printed lines: the statistics line, the auto level, the mic,
// the underruns and the extra tracks' levels (whose meters start again).
void StreamRun::second_lines(LoopVars& v, const std::string& note, double now_t, std::uint64_t cap_n, double kbps,
                             double div) {
    qvaudio::AppSound& game_set = *sound->game;
    SecondLine l;
    l.seconds = now_t - v.start;
    l.out = v.out_second;
    l.captured = static_cast<long long>(cap_n);
    v.times.fill(l, div);
    l.brb = v.ps.brb;
    l.note = note;
    l.audio = s.synthetic ? "440 Hz test tone (synthetic)" : game_set.status_text();
    l.ring = game_set.mixer().largest_buffered();
    l.kbps = kbps;
    out_text(format_second_line(l));
    if (auto_level.on) out_text(auto_level.report_line());
    publish_track_levels(tones, st);
    out_text(mic->second(offset));
    {
        std::vector<std::pair<std::string, std::uint64_t>> dry{{"main", game_set.mixer().underruns()}};
        std::vector<std::pair<std::string, std::uint64_t>> late{{"main", game_set.mixer().dropped_frames()}};
        std::vector<std::pair<std::string, qvaudio::DeliveryTimes>> delivery{{"main", game_set.mixer().take_delivery_times()}};
        for (const auto& t : tones)
            if (!t.tone) {
                qvaudio::Mixer& m = sound->tracks[t.set]->mixer();
                dry.emplace_back(t.title, m.underruns());
                late.emplace_back(t.title, m.dropped_frames());
                delivery.emplace_back(t.title, m.take_delivery_times());
            }
        out_text(v.underruns.second(dry, st));
        out_text(late_capture_line(delivery));
        out_text(v.dropped.second(late));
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
}

// The second's statistics for the status and the cast recorder; the
// second's counters and times start again.
void StreamRun::second_stats(LoopVars& v, const std::string& note, double now_t, std::uint64_t cap_n, double kbps,
                             double div) {
    const std::uint64_t written = w.video_written.load(), dropped = w.video_dropped.load();
    SecondInput si;
    si.fps_sent = static_cast<std::int64_t>(written - v.written_at_tick);
    si.encode_ms = v.times.sum.total / div;
    si.kbps = kbps;
    si.reconnecting = w.reconnecting.load() ? 1 : 0;
    // Before a write failed the link had been silent for the peer-idle
    // time-out already: that time counts as down too.
    const long link_losses = v.reconnects + si.reconnecting;
    si.silent_before_s = static_cast<std::int32_t>((link_losses - v.link_losses_at_tick) *
                                                   qvsender::srt_silence_before_write_error_s);
    v.link_losses_at_tick = link_losses;
    si.brb = v.ps.brb ? 1 : 0;
    si.drops = static_cast<std::int64_t>(dropped - v.dropped_at_tick);
    si.skipped = v.skipped_second;
    si.encode_errors = v.encode_errors;
    si.av_offset_ms = offset * 1000.0;
    si.target_fps = fps;
    si.captured_new = cap_n;
    si.capture_running = s.synthetic || cap != nullptr || monitor_mode || card_mode;
    si.sound_only = sound_only;
    si.capture_note = !note.empty();
    take_second_gaps(si, w.max_write_gap_ms, v.capture_gap);
    const WriterCounts counts = writer_counts(w);
    publish_encode_stats(st, v.link_stats, counts, now_t);
    link_stats_next_second(v.link_stats, counts);
    cast->second(si);
    v.written_at_tick = written;
    v.dropped_at_tick = dropped;
    v.encode_errors = 0;
    v.out_second = v.skipped_second = 0;
    v.times.reset();
}

}  // namespace qvsend::run
