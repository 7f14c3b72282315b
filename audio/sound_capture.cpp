/*
 * Runs one capture attempt after another for a source kind, moving packets from the platform's
 * sound service into a SoundSource. An attempt tries process loopback first where the kind allows
 * it, then the kind's own playback device, then the default device if fallback is permitted, and
 * takes packets until a stop or a loss. Its result tells the thread loop whether to end or to try
 * again after a second. Capture threads given the same CaptureEnv share its keep-off state, roles
 * and device claims. Status, source and stop flag are borrowed from the caller and must outlive
 * the thread.
 */
#include "audio/sound_capture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/anticheat.h"
#include "platform/ascii.h"
#include "platform/audio/com_scope.h"
#include "platform/system/clock.h"

namespace qvaudio {
namespace {

constexpr std::string_view kEndpointPrefix = "endpoint:";

bool is_endpoint_kind(const std::string& kind) { return kind.rfind(kEndpointPrefix, 0) == 0; }

bool stopping(const CaptureArgs& a, const CaptureEnv& env) {
    return (a.stop && a.stop->load()) || (env.sender_stop && env.sender_stop->load());
}

}  // namespace

std::string CaptureStatus::get() {
    std::lock_guard<std::mutex> hold(lock);
    return text;
}

KeepOffState& keep_off_state() {
    static KeepOffState s;
    return s;
}

SoundRoles& sound_roles() {
    static SoundRoles r;
    return r;
}

// One environment for the process, built on first use; its pointers stay valid because they refer
// to static objects. sender_stop stays null until a caller sets it, and the null checks then treat
// the sender as running.
CaptureEnv& default_capture_env() {
    static DeviceClaims claims;
    static CaptureEnv env = [] {
        CaptureEnv e;
        e.backend.open_process = [](std::uint32_t pid, qvplat::ProcessLoopback mode, std::unique_ptr<qvplat::SoundCapture>& out) {
            return qvplat::open_process_loopback(pid, mode, out);
        };
        e.backend.open_playback_endpoint = [](const std::string& id, std::unique_ptr<qvplat::SoundCapture>& out, std::string& name) {
            name.clear();
            if (qvplat::open_device_loopback(id, out) != qvplat::hr_ok) return false;
            std::vector<qvplat::PlaybackEndpoint> list;
            if (qvplat::playback_endpoints(list) == qvplat::hr_ok)
                for (auto& p : list)
                    if (qvplat::ascii_iequal(p.id, id)) name = p.name;
            return true;
        };
        e.backend.default_playback_endpoint_id = [](std::string& id) {
            std::vector<qvplat::PlaybackEndpoint> list;
            if (qvplat::playback_endpoints(list) != qvplat::hr_ok) return false;
            id = qvplat::default_playback_endpoint("console");
            return true;
        };
        e.backend.anticheat_holds = [] { return qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0; };
        // Seconds from a count of 100 ns units, the same scale as the packet stamps in the capture
        // loop, so the two can be subtracted.
        e.backend.now = [] { return static_cast<double>(qvplat::perf_counter()) / 1e7; };
        e.backend.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        e.backend.print = [](const std::string& s) {
            std::fputs(s.c_str(), stdout);
            std::fflush(stdout);
        };
        e.backend.self_pid = static_cast<std::uint32_t>(::getpid());
        e.keep_off = &keep_off_state();
        e.roles = &sound_roles();
        e.claims = &claims;
        return e;
    }();
    return env;
}

void set_capture_status(const CaptureArgs& a, CaptureEnv& env, const std::string& text) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(a.status->lock);
        if (a.status->text != text) {
            a.status->text = text;
            changed = true;
        }
    }
    bool channels = false;
    {
        std::lock_guard<std::mutex> hold(env.roles->lock);
        channels = env.roles->sound_channels_mode;
    }
    if (changed && channels && env.backend.print)
        env.backend.print("audio (" + std::string(a.kind == "system" ? "Game" : "side channel") + "): " + text + "\n");
}

int capture_sound_once(const CaptureArgs& a, CaptureEnv& env) {
    auto& be = env.backend;
    KeepOffState& ko = *env.keep_off;
    const std::string& kind = a.kind;
    const bool process_kind = kind == "game" || kind == "desktop" || kind == "except" || kind == "music";
    std::unique_ptr<qvplat::SoundCapture> client;
    std::string pending;
    bool target_active = false;
    std::uint32_t target = 0, generation = 0;
    std::string keep_name;

    // 1. Process loopback.
    if (process_kind) {
        if (kind == "game") {
            target = a.pid;
        } else if (kind == "desktop") {
            target = be.self_pid;
        } else {
            target = ko.exclude_pid.load();
        }
        {
            // Number and name are copied under one lock so that they belong together. Step 7
            // acknowledges this copy, not the current number, so a generation that moves on after
            // this point is left unacknowledged.
            std::lock_guard<std::mutex> hold(ko.keep_off_lock);
            generation = ko.generation;
            keep_name = ko.app_name;
        }
        bool try_it = false, anticheat_wait = false;
        if (kind == "game") {
            try_it = target != 0 && !be.anticheat_holds();
        } else if (kind == "desktop") {
            try_it = true;
        } else if (target >= 5 && target != ko.failed_pid.load()) {
            try_it = !be.anticheat_holds();
            // Set only for a usable pid that the anti-cheat check holds back, so the status can
            // say waiting rather than failed. A pid below 5, or the one whose capture was last
            // lost, is not tried at all.
            anticheat_wait = !try_it;
        }
        if (try_it) {
            // Including the tree records just the target and its children; excluding it records
            // everything else, which for "desktop" means everything but the sender itself.
            const auto mode = kind == "game" || kind == "music" ? qvplat::ProcessLoopback::include_tree : qvplat::ProcessLoopback::exclude_tree;
            if (be.open_process(target, mode, client) != qvplat::hr_ok) client.reset();
        }
        // Taken now, while client can come only from process loopback. Step 5 may fill client with
        // a whole device later, and that must not be acknowledged as keeping the app off.
        target_active = (kind == "except" || kind == "music") && client;
        if (kind == "except") {
            // The old acknowledgement goes first, so nobody reads it as valid while this attempt
            // is still deciding.
            ko.exclude_ack_gen.store(0);
            ko.active_pid.store(0);
            if (!client) {
                ko.exclude_state.store(ko.once_kept_off.load() || anticheat_wait ? kNotKeptOffNow : kNotKeptOff);
                set_capture_status(a, env, anticheat_wait ? "waiting: a game with anti-cheat may be running, so " + keep_name + " is not kept off until it ends" : "");
            } else {
                set_capture_status(a, env, "everything except " + keep_name + " (process loopback)");
            }
        } else if (kind == "music") {
            ko.music_ack_gen.store(0);
            set_capture_status(a, env, client ? "only " + keep_name + " (process loopback, Music track)" : "");
        } else {
            const char* ok_text = kind == "game" ? "game-only (process loopback)" : "desktop minus sender (process loopback)";
            set_capture_status(a, env, client ? ok_text : "");
        }
    }

    // 2. Arbitration of the default device.
    bool arbitration = false;
    std::string default_id;
    {
        std::lock_guard<std::mutex> hold(env.roles->lock);
        // Only without a device of its own does Game record the default one, and then a side
        // channel on that device would carry the same sound twice. Claims decide which of the two
        // gets it.
        arbitration = env.roles->sound_channels_mode && env.roles->game_endpoint_id.empty() && (kind == "system" || is_endpoint_kind(kind));
    }
    if (arbitration) {
        if (!be.default_playback_endpoint_id(default_id)) {
            set_capture_status(a, env, "could not check the default playback device");
            return 1;
        }
        if (default_id.empty()) {
            set_capture_status(a, env, "could not identify the default playback device");
            return 1;
        }
    }
    DeviceClaim claim(*env.claims);

    // 3. The Game role's own device.
    std::string game_id;
    {
        std::lock_guard<std::mutex> hold(env.roles->lock);
        game_id = env.roles->game_endpoint_id;
    }
    if (kind == "system" && !game_id.empty()) {
        std::string name;
        if (!be.open_playback_endpoint(game_id, client, name)) {
            client.reset();
            env.roles->set_role_missing("Game", true);
            set_capture_status(a, env, "the game's playback device isn't there (unplugged or renamed?)");
            return 1;
        }
        env.roles->set_role_missing("Game", false);
        pending = "game sound (playback device loopback: " + name + ")";
    }

    // 4. A sound channel's device.
    if (is_endpoint_kind(kind)) {
        const std::string id = kind.substr(kEndpointPrefix.size());
        if (arbitration) {
            // Game has priority on the default device, so a side channel gives way even before
            // asking for a claim.
            if (qvplat::ascii_iequal(id, default_id)) {
                set_capture_status(a, env, "this playback device is now used by Game (Windows default)");
                return 1;
            }
            if (!claim.claim(id)) {
                set_capture_status(a, env, "waiting for Game to release this playback device");
                return 1;
            }
        }
        const std::string role = env.roles->endpoint_role_name(id);
        std::string name;
        if (is_endpoint_id(id) && be.open_playback_endpoint(id, client, name)) {
            env.roles->set_role_missing(role, false);
            pending = "playback device loopback: " + name;
        } else {
            client.reset();
            env.roles->set_role_missing(role, true);
            set_capture_status(a, env, "that playback device isn't there (unplugged or renamed?)");
            return 1;
        }
    }

    // 5. Device fallback.
    if (!client) {
        // Reached by a process kind whose loopback did not open and by "system" without a game
        // device. Without permission to fall back, the attempt ends here rather than send
        // everything that plays.
        if (!a.allow_device_fallback) {
            set_capture_status(a, env, "no sound capture for this app");
            return 1;
        }
        if (arbitration && !claim.claim(default_id)) {
            set_capture_status(a, env, "waiting for a side channel to release the default playback device");
            return 1;
        }
        // Under arbitration the id that was claimed is the one opened; asking again could return a
        // device that changed meanwhile and is not claimed.
        std::string id = default_id, name;
        if (!arbitration && !be.default_playback_endpoint_id(id)) id.clear();
        if (id.empty() || !be.open_playback_endpoint(id, client, name)) {
            client.reset();
            set_capture_status(a, env, "no audio capture");
            return 1;
        }
        if (kind == "system")
            pending = "system sound (output device loopback)";
        else if (kind == "except")
            pending = "system sound (output device loopback): could not keep " + keep_name + " off";
        else
            pending = "WARNING: device loopback (everything you hear goes out)";
    }

    // 7. Started.
    if (target_active) {
        if (kind == "except") {
            ko.once_kept_off.store(true);
            ko.exclude_state.store(kKeptOff);
            ko.active_pid.store(target);
            // Stored last, so a thread that sees this generation acknowledged also sees the pid
            // and state stored above.
            ko.exclude_ack_gen.store(generation);
        } else {
            ko.music_ack_gen.store(generation);
        }
    }
    if (!pending.empty()) set_capture_status(a, env, pending);

    // 8. Capture loop.
    bool lost = false;
    std::vector<float> stereo;
    if (!(env.sender_stop && env.sender_stop->load())) {
        double next_check = be.now() + 0.25;
        while (!(a.stop && a.stop->load()) && !lost) {
            client->wait(100);
            // From here each packet is asked for, taken and handed over;
            // how late it reached the mixer, and where the time went, is noted.
            double asked = be.now();
            if (arbitration && be.now() >= next_check) {
                next_check = be.now() + 0.25;
                std::string current;
                // A moved default device counts as a loss, so the next attempt works out afresh
                // who records which device.
                if (!be.default_playback_endpoint_id(current) || !qvplat::ascii_iequal(current, default_id)) lost = true;
            }
            std::uint32_t frames = 0;
            while (!lost) {
                if (client->next_packet_size(frames) != qvplat::hr_ok) {
                    lost = true;
                    break;
                }
                if (frames == 0) break;
                qvplat::SoundPacket p;
                if (client->get_packet(p) != qvplat::hr_ok) {
                    lost = true;
                    break;
                }
                const double got = be.now();
                // t is the time of the packet's first frame. Without a stamp it is reckoned back
                // from now: 480 frames taken at 12.500 s start at 12.490 s.
                const double t = p.qpc != 0 ? static_cast<double>(p.qpc) * 1e-7 : got - p.frames / 48000.0;
                // Starts as zeros, so a silent packet still pushes its full length and its data is
                // never read.
                stereo.assign(static_cast<std::size_t>(p.frames) * 2, 0.0f);
                if (!(p.flags & qvplat::packet_silent)) {
                    const int ch = client->channels();
                    for (std::uint32_t i = 0; i < p.frames; ++i) {
                        stereo[2 * i] = p.data[i * ch];
                        // Mono goes to both sides, and of more than two channels only the first
                        // two are used: with 6 channels, frame 2 takes samples 12 and 13.
                        stereo[2 * i + 1] = p.data[i * ch + (ch > 1 ? 1 : 0)];
                    }
                }
                a.source->push(stereo.data(), static_cast<int>(p.frames), t);
                const double handed = be.now();
                // Lateness counts from the end of the packet: 480 frames from 12.490 s handed over
                // at 12.503 s are 3 ms late.
                a.source->note_delivery({handed - (t + p.frames / 48000.0), got - asked, handed - got});
                asked = handed;
            }
            if (env.sender_stop && env.sender_stop->load()) break;
        }
    }

    // 9. End.
    if (target_active) {
        if (kind == "except") {
            // Withdrawn before the client closes, so the acknowledgement does not outlast the
            // capture it speaks for.
            ko.exclude_ack_gen.store(0);
            ko.active_pid.store(0);
        } else {
            ko.music_ack_gen.store(0);
        }
    }
    client.reset();
    if (lost) {
        if (kind == "system" || kind == "except" || kind == "music" || is_endpoint_kind(kind)) a.source->reset();
        if (target_active) {
            // Makes the next attempt skip process loopback for this pid, so "except" goes on to
            // the device fallback if that is allowed.
            ko.failed_pid.store(target);
            if (kind == "except") ko.exclude_state.store(kNotKeptOffNow);
        }
        return 2;
    }
    return 0;
}

void sound_capture_thread(const CaptureArgs& a, CaptureEnv& env) {
    // Without the component platform the thread ends quietly; its text stays "starting".
    const qvplat::ComScope com;
    if (!com.ok()) return;
    const bool retries = a.kind == "system" || a.kind == "except" || is_endpoint_kind(a.kind);
    while (!stopping(a, env)) {
        const int r = capture_sound_once(a, env);
        if (r == 0) return;
        // A failed start ends "game", "desktop" and "music" for good, whereas a loss is retried
        // for every kind.
        if (r == 1 && !retries) return;
        if (r == 2) {
            std::lock_guard<std::mutex> hold(a.status->lock);
            a.status->text = "no sound: capture lost, retrying";
        }
        // One second in tenths, so a stop is noticed within about 100 ms.
        for (int i = 0; i < 10 && !stopping(a, env); ++i) env.backend.sleep_ms(100);
    }
}

}  // namespace qvaudio
