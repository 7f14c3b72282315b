/*
 * Turns successive status texts into at most two notices per tick. The silence notice shows once
 * per object; the quiet-game notice needs five quiet ticks in a row and is not repeated while the
 * same game is remembered.
 */
#include "tray/ui/game_sound.h"

#include "common/json/json_fields.h"

namespace qv {

std::string game_display_name(std::string_view exe) {
    std::string name(exe.substr(0, exe.rfind('.') == std::string_view::npos ? exe.size() : exe.rfind('.')));
    // The marker is itself 21 characters long, so a shorter name cannot contain it.
    if (name.size() >= 21) {
        const std::size_t at = name.find("Client-Win64-Shipping");
        if (at != std::string::npos) name.resize(at);
    }
    return name;
}

std::vector<SoundNotice> GameSoundNotices::tick(std::string_view status, bool sending, std::uint64_t now_ms) {
    std::vector<SoundNotice> out;
    const std::string game = json_field_str_full(status, "game_exe");
    const bool quiet_window = quiet_until_ != 0 && now_ms < quiet_until_;

    if (sending && json_field_int(status, "sound_ok") == 0) {
        // Suppression outlasts the quiet window: it ends only when sending stops or sound_ok is no
        // longer 0.
        if (quiet_window) silence_suppressed_ = true;
        if (!silence_suppressed_ && !silence_shown_) {
            out.push_back({"Viewers hear silence",
                           "Quorvane can't hear only the game, so it sends silence (never your other sounds). It keeps trying."});
            silence_shown_ = true;
        }
    } else {
        silence_suppressed_ = false;
    }

    if (quiet_window && sending && !game.empty()) {
        // Remembering the game here keeps it from being reported after the window ends.
        last_game_ = game;
        quiet_count_ = 0;
    } else {
        const double game_db = json_field_double(status, "game_db");
        // Gain counts only with auto_level 1: -50 dB plus 12 gives -38, which is not below -40.
        const double gain = json_field_int(status, "auto_level") == 1 ? json_field_double(status, "gain_db") : 0.0;
        if (sending && !game.empty() && game_db > -119.0 && game_db + gain < -40.0)
            ++quiet_count_;
        else
            quiet_count_ = 0;
        if (quiet_count_ >= 5 && game != last_game_) {
            last_game_ = game;
            const std::string name = game_display_name(game);
            out.push_back({"Game is very quiet", "Viewers can't hear " + name + ". Raise Master Volume in " + name +
                                                     "'s sound settings. Click for more."});
        }
    }
    return out;
}

}  // namespace qv
