#pragma once
// Starting the game sound for the capture mode, and keeping the
// per-application sets in step with their programs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/app_sound.h"
#include "audio/capture_state.h"

namespace qvaudio {

struct GameSoundStarter {
    std::string mode = "game";  // "none", "game", "desktop", "system"
    bool synthetic = false;
    bool window_capture = false;
    bool whole_screen = false;
    bool capture_card = false;
    bool exclude_watch = false;
    AppSound* game_set = nullptr;
    AppSound* music_set = nullptr;  // none when there is no Music track
    KeepOffState* keep_off = nullptr;
    std::function<bool()> anticheat_holds;
    std::function<std::string(std::uint32_t)> image_path;  // empty when unknown
    std::function<void(const std::string&)> print;
};
// The sender's defaults for the gate, the image path and the print.
void use_platform_defaults(GameSoundStarter& s);

void start_game_sound(GameSoundStarter& s, std::uint32_t game_pid);

struct AppRefresher {
    bool whole_screen = false;
    std::vector<AppSound*> apps;
    std::uint32_t game_pid = 0;
    std::function<bool()> anticheat_holds;
    std::function<void(const std::string&)> print;
};

void refresh_app_sound(AppRefresher& r);

// The file name after the last '\' or '/'.
std::string path_leaf(const std::string& path);

}  // namespace qvaudio
