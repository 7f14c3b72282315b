/*
 * Turns the settings into a list of extra tracks and builds the capture sets that record them. The
 * game has a set of its own; the starter drives the game and Music sets, the refresher the
 * application sets, and device tracks are started directly. Each entry of tracks belongs to the
 * extra_tracks entry at the same index, so the two lists must keep the same order and length.
 */
#include "sender/sound/sound_sets.h"

#include "audio/track_names.h"
#include "common/text/text.h"
#include "platform/ascii.h"

namespace qvsend {

std::string app_title_for(std::u16string_view program) {
    std::string name = qv::to_utf8(program);
    // At least five characters are required, so a program named just ".exe" keeps its name instead
    // of ending up with an empty title.
    if (name.size() >= 5 && qvplat::ascii_iequal(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return qvaudio::app_track_title(name);
}

std::vector<ExtraTrack> extra_sound_tracks(const SenderSettings& s) {
    // Applications, device roles, tones and Music share one limit and are added in that order, so
    // when the list is full the later kinds are left out, Music first.
    std::vector<ExtraTrack> out;
    for (auto& app : s.apps) {
        if (out.size() >= max_app_tracks) break;
        out.push_back({app_title_for(app), app, {}, false, false});
    }
    for (auto& [role, device] : s.roles.roles) {
        if (out.size() >= max_app_tracks) break;
        if (role == u"Game") continue;
        out.push_back({qv::to_utf8(role), {}, device, false, false});
    }
    for (int i = 1; i <= s.synthetic_apps && out.size() < max_app_tracks; ++i)
        out.push_back({"Tone " + std::to_string(i), {}, {}, true, false});
    if (s.exclude_as_track && out.size() < max_app_tracks) out.push_back({"Music", {}, {}, false, true});
    return out;
}

int sound_track_number(const ExtraTrack& t) { return qvaudio::role_track_number(t.title, !t.device.empty(), t.music); }

void init_keep_off(const SenderSettings& s, qvaudio::KeepOffState& ko) {
    std::lock_guard<std::mutex> hold(ko.keep_off_lock);
    ko.app_name = qv::to_utf8(s.exclude_name);
    ko.session_id = s.exclude_session;
    ko.desktop_exclude.clear();
    // Generation 0 stands for no session to keep off; a session given at start counts as the first
    // generation.
    ko.generation = s.exclude_session.empty() ? 0 : 1;
    ko.instance_tag = 0;
    ko.exclude_pid.store(s.exclude_pid);
}

void init_sound_roles(const SenderSettings& s, qvaudio::SoundRoles& roles) {
    std::lock_guard<std::mutex> hold(roles.lock);
    roles.sound_channels_mode = s.roles.in_use;
    roles.game_endpoint_id = qv::to_utf8(s.roles.game_device);
    roles.roles.clear();
    for (auto& [device, role] : s.roles.by_device) {
        std::string id = qv::to_utf8(device);
        // Device ids become lower-case keys, so two spellings that differ only in ASCII case share
        // one entry and the later one sets its role.
        for (char& c : id) c = qvplat::ascii_lower(c);
        roles.roles[id] = qv::to_utf8(role);
    }
    roles.missing.clear();
}

std::unique_ptr<SenderSound> make_sender_sound(const SenderSettings& s, std::vector<ExtraTrack> extra_tracks,
                                               SoundModeFlags flags, qvaudio::CaptureEnv* env) {
    auto sound = std::make_unique<SenderSound>();
    qvaudio::CaptureEnv& e = env ? *env : qvaudio::default_capture_env();
    sound->game = std::make_unique<qvaudio::AppSound>("Game", &e);
    for (auto& et : extra_tracks) {
        auto set = std::make_unique<qvaudio::AppSound>(et.title, &e);
        if (!et.program.empty()) set->program = qv::to_utf8(et.program);
        // The starter and refresher hold plain pointers to sets owned by this object. The sets
        // live on the heap, so the pointers stay valid while the vector grows, but not after a set
        // is removed.
        if (et.music) sound->music = set.get();
        sound->tracks.push_back(std::move(set));
    }
    sound->extra_tracks = std::move(extra_tracks);

    qvaudio::GameSoundStarter& g = sound->starter;
    // The defaults come first so that the settings below override them; the refresher later copies
    // its print and anti-cheat hooks from the starter.
    qvaudio::use_platform_defaults(g);
    g.mode = s.audio;
    g.synthetic = flags.synthetic;
    g.window_capture = flags.window_capture;
    g.whole_screen = flags.whole_screen;
    g.capture_card = flags.capture_card;
    g.exclude_watch = s.exclude_watch;
    g.game_set = sound->game.get();
    g.music_set = sound->music;
    g.keep_off = e.keep_off;

    qvaudio::AppRefresher& r = sound->refresher;
    r.whole_screen = flags.whole_screen;
    for (std::size_t i = 0; i < sound->tracks.size(); ++i)
        if (!sound->extra_tracks[i].program.empty()) r.apps.push_back(sound->tracks[i].get());
    r.anticheat_holds = g.anticheat_holds;
    r.print = g.print;
    return sound;
}

void restart_game_sound(SenderSound& sound, std::uint32_t game_pid) { qvaudio::start_game_sound(sound.starter, game_pid); }

void start_sender_sound(SenderSound& sound, std::uint32_t game_pid) {
    restart_game_sound(sound, game_pid);
    for (std::size_t i = 0; i < sound.tracks.size(); ++i) {
        const ExtraTrack& et = sound.extra_tracks[i];
        // Only device tracks start here. Application tracks have no device and wait for
        // refresh_sender_apps(), and Music is left to the starter.
        if (et.device.empty()) continue;
        // A device loopback captures no process: one thread, process id 0.
        sound.tracks[i]->start("endpoint:" + qv::to_utf8(et.device), {0}, false);
        sound.starter.print("audio channel " + et.title + ": a playback device's loopback\n");
    }
}

void refresh_sender_apps(SenderSound& sound, std::uint32_t game_pid) {
    // The current game's process id is put in place before the refresh, which works from this same
    // record.
    sound.refresher.game_pid = game_pid;
    qvaudio::refresh_app_sound(sound.refresher);
}

void hook_anticheat_watch(qvcap::AntiCheatWatch& w, SenderSound& sound) {
    // The callbacks keep a plain pointer, so the sound object must outlive every call the watch
    // makes.
    SenderSound* s = &sound;
    w.stop_game_sound = [s] { s->game->stop(); };
    w.stop_app_sounds = [s] {
        // This list holds application sets alone, so device loopbacks and Music are not stopped
        // here. Emptying the process list as well leaves no old ids behind for the next refresh.
        for (qvaudio::AppSound* app : s->refresher.apps) {
            app->stop();
            app->set_pids({});
        }
    };
    // The pointer is copied now, so the watch's game_pid must be set before hooking. The id itself
    // is read at each call and so follows a change of game; a null pointer counts as process 0.
    std::atomic<std::uint32_t>* game = w.game_pid;
    w.refresh_app_sound = [s, game] { refresh_sender_apps(*s, game ? game->load() : 0); };
    w.start_game_sound = [s](std::uint32_t pid) { restart_game_sound(*s, pid); };
}

void stop_sender_sound(SenderSound& sound) {
    // The extra tracks, Music among them, stop before the game's own set.
    for (auto& t : sound.tracks) t->stop();
    sound.game->stop();
}

}  // namespace qvsend
