#pragma once
// The main loop's sound bookkeeping outside the audio step: the 5-second
// game-sound check and the levels it publishes once a second (and during a
// sync cue four times a second).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/auto_level.h"
#include "sender/status/sender_state.h"

namespace qvsend {

// One game-sound check ("game" mode, not synthetic) on the game set's latest
// status text. A text with "no sound" or "no audio" is a failure: the first
// of an episode (sound_ok still 1) gives the warning line that is returned;
// with a known game pid the anti-cheat watcher is asked to restart the game
// sound (restart_request = 1), since a restart joins capture threads and the
// main loop must not wait for them. Unless the text is "starting", sound_ok
// becomes 0 after a failure and 1 after a healthy check.
std::string check_game_sound(const std::string& status, std::uint32_t pid, std::atomic<int>& sound_ok,
                             std::atomic<int>& restart_request);

// Mean level of a second's sum of squares, dB: -120 when nothing was counted.
double mean_level_db(double sum, std::int64_t count);

struct TrackMean {
    std::string_view title;
    double db = -120.0;
};
// "chat_db" and "music_db": the largest mean level of the tracks titled
// "Chat", and of those titled "Music"; -999 (not shown) when there is none.
void publish_track_means(const std::vector<TrackMean>& tracks, SenderState& st);

// The same from the extra tracks' meters (members title, sum and count).
template <class Tracks>
void publish_track_levels(const Tracks& tracks, SenderState& st) {
    std::vector<TrackMean> means;
    for (const auto& t : tracks) means.push_back({t.title, mean_level_db(t.sum, t.count)});
    publish_track_means(means, st);
}

// The game level from the auto level: "game_db" its current level, "gain_db"
// its gain, and "game_lv_db" the mean power since the last take (take_db,
// which resets the sums; -999, not shown, when nothing was measured).
void publish_game_levels(qvaudio::AutoLevel& level, SenderState& st);

}  // namespace qvsend
