#pragma once
// The sender's sound sets: the game sound for the capture mode, one set per
// extra track (an application, a sound channel's playback device, a tone,
// the Music track), the keep-off values and roles from the command line, and
// the track numbers and titles the output tags the tracks with.
//
// How the run uses them:
//   init_keep_off(s, keep_off_state()); init_sound_roles(s, sound_roles());
//   auto extra_tracks = extra_sound_tracks(s);      // then the per-feed cap drops some
//   auto sound = make_sender_sound(s, extra_tracks, flags);
//   ... open one encoder per extra track, tagged with sound_track_number(track) ...
//   start_sender_sound(*sound, game_pid);   // once the picture source is up
//   refresh_sender_apps(*sound, game_pid);  // every 5 s from the anti-cheat watcher
//   hook_anticheat_watch(watch, *sound);    // or let the watcher do both of these
//   restart_game_sound(*sound, game_pid);   // game back under another pid, anti-cheat cleared
//   sound->tracks[i]->mixer()               // the audio step pulls each track from here
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/app_sound.h"
#include "audio/capture_state.h"
#include "audio/game_sound.h"
#include "capture/anticheat_watcher.h"
#include "sender/start/settings.h"

namespace qvsend {

struct ExtraTrack {
    std::string title;
    std::u16string program;  // an application track's --apps entry
    std::u16string device;   // a sound channel's playback device
    bool tone = false;       // a generated tone (--synthetic-apps)
    bool music = false;      // the Music track (--exclude-as-track)
};

// The title of an application's track: the name without a final ".exe" (any
// case, names of 5 characters or more), reserved track names with " app".
std::string app_title_for(std::u16string_view program);

// The extra tracks in order: applications, sound channels other than Game,
// tones "Tone 1".., then "Music"; at most 6.
std::vector<ExtraTrack> extra_sound_tracks(const SenderSettings& s);

// The track number the stream's metadata carries for an extra track.
int sound_track_number(const ExtraTrack& t);

// The keep-off values from --exclude-pid/-name/-session (generation 1 when a
// session is given, so the tray's first record is the one already running).
void init_keep_off(const SenderSettings& s, qvaudio::KeepOffState& ko);
// Sound-channels mode from --audio-roles and the Game device.
void init_sound_roles(const SenderSettings& s, qvaudio::SoundRoles& roles);

struct SoundModeFlags {
    bool synthetic = false;       // synthetic picture: no program to hear
    bool window_capture = false;  // a captured window
    bool whole_screen = false;    // --display
    bool capture_card = false;    // --card
};

struct SenderSound {
    std::unique_ptr<qvaudio::AppSound> game;
    std::vector<std::unique_ptr<qvaudio::AppSound>> tracks;  // one per extra track, in order
    std::vector<ExtraTrack> extra_tracks;
    qvaudio::AppSound* music = nullptr;  // the Music track's set, when there is one
    qvaudio::GameSoundStarter starter;
    qvaudio::AppRefresher refresher;
};

// Builds the sets (nothing starts yet). env null: the sender's own tables.
std::unique_ptr<SenderSound> make_sender_sound(const SenderSettings& s, std::vector<ExtraTrack> extra_tracks,
                                               SoundModeFlags flags, qvaudio::CaptureEnv* env = nullptr);
// The game sound (and Music track) for the mode, then each sound channel on
// its playback device's loopback.
void start_sender_sound(SenderSound& sound, std::uint32_t game_pid);
void restart_game_sound(SenderSound& sound, std::uint32_t game_pid);
void refresh_sender_apps(SenderSound& sound, std::uint32_t game_pid);
// Fills the anti-cheat watcher's sound callbacks with these sets (its
// game_pid must be set first: the refresher reads the game from it).
void hook_anticheat_watch(qvcap::AntiCheatWatch& w, SenderSound& sound);
// Stops every set (the game set last).
void stop_sender_sound(SenderSound& sound);

}  // namespace qvsend
