/*
 * Keeps the sound status that other threads read through atomics: whether game sound works, and
 * the levels of the tracks and the game. check_game_sound turns a status text into flags and an
 * optional warning, and the publish functions store decibel values in SenderState.
 */
#include "sender/loop/loop_sound.h"

#include <algorithm>
#include <cmath>

namespace qvsend {

std::string check_game_sound(const std::string& status, std::uint32_t pid, std::atomic<int>& sound_ok,
                             std::atomic<int>& restart_request) {
    const bool failed = status.find("no sound") != std::string::npos || status.find("no audio") != std::string::npos;
    std::string line;
    if (failed) {
        if (sound_ok.load() == 1)
            line = "game-only sound could not start: sending SILENCE (never everything you hear); retrying every 5 s\n";
        // Requested on every failed check, while the warning appears only on the first. "starting"
        // leaves sound_ok alone, so a retry does not bring the warning back.
        if (pid != 0) restart_request.store(1);
    }
    if (status != "starting") sound_ok.store(failed ? 0 : 1);
    return line;
}

double mean_level_db(double sum, std::int64_t count) {
    // The floor of 1e-12 avoids the logarithm of zero and makes digital silence -120 dB too. A
    // mean square of 0.01 gives -20 dB.
    return count > 0 ? 10.0 * std::log10(std::max(sum / static_cast<double>(count), 1e-12)) : -120.0;
}

void publish_track_means(const std::vector<TrackMean>& tracks, SenderState& st) {
    double chat = -999.0, music = -999.0;
    for (const TrackMean& t : tracks) {
        if (t.title == "Chat") chat = std::max(chat, t.db);
        if (t.title == "Music") music = std::max(music, t.db);
    }
    st.chat_db.store(chat);
    st.music_db.store(music);
}

void publish_game_levels(qvaudio::AutoLevel& level, SenderState& st) {
    st.game_db.store(level.level_db);
    st.gain_db.store(level.gain_db);
    st.game_lv_db.store(level.take_db());
}

}  // namespace qvsend
