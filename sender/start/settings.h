#pragma once
// Everything the sender's command line sets, with the defaults a bare run
// gets. The option phase fills one record; later phases read it and change
// only what their rules change (bitrate, latency, size, calibration).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvsend {

// How the capture paces itself (the numbers are the ones the loop tests).
enum CapRate : int { cap_every = 0, cap_1_5x = 1, cap_tick = 2, cap_none = 3, cap_lazy = 4 };

// The one-shot tools that answer and end the run.
enum class Tool { none, app_volume, list_audio, list_apps, local_levels, list_personal_devices };

inline constexpr std::size_t max_app_tracks = 6;

struct SoundRoles {
    std::vector<std::pair<std::u16string, std::u16string>> roles;  // ("Chat", device), ...
    std::u16string game_device;
    std::map<std::u16string, std::u16string> by_device;  // lower-cased device id -> role name
    bool in_use = false;
};

struct SenderSettings {
    // Source.
    bool card = false;
    bool card_sync = false;
    bool card_sync_window = false;
    bool card_monitor_given = false;
    int screen_number = 0;  // --card-sync N and --card-monitor N; the last one wins
    bool display = false;
    int monitor = 0;
    bool show_whole_screen = false;
    std::u16string window;
    std::u16string exe;
    std::uint64_t hwnd = 0;
    std::u16string window_class;
    bool test_window = false;
    bool synthetic = false;

    // Process-wide capture values.
    bool draw_pointer = true;
    int cap_rate = cap_lazy;
    bool cap_hold = false;
    bool display_api_wgc = false;
    int gpu_prio = 0;  // 0 = not set
    bool gpu_prio_given = false;

    // Link.
    std::string pair_code;  // the --pair value as given (byte text)
    bool pair_given = false;
    std::string rx;
    bool replace = false;
    bool to_rx = false;
    std::string url;
    bool remote_invite = false;
    int latency_ms = 180;
    bool latency_given = false;

    // Video.
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int kbps = 10000;
    bool kbps_given = false;
    std::string codec = "hevc";
    std::string preset;
    std::string tune;
    std::string multipass;
    int delay = 3;
    int pool = 6;
    bool qsv = false;
    bool flush = false;
    bool gpu_sync = false;
    bool hd1440 = false;  // set by the size rule for the encoder

    // Sound.
    std::string audio = "game";
    bool audio_given = false;
    std::string mic;
    bool mic_into_main = false;
    std::vector<std::u16string> apps;
    int synthetic_apps = 0;
    SoundRoles roles;
    bool auto_level = true;
    double target_db = -18.0;
    double max_gain_db = 45.0;
    bool beep_wasapi = false;

    // Exclusion.
    std::string exclude_session;
    bool exclude_session_given = false;
    std::uint32_t exclude_pid = 0;
    bool exclude_pid_given = false;
    std::u16string exclude_name;
    bool exclude_name_given = false;
    bool exclude_watch = false;
    bool exclude_as_track = false;
    std::uint32_t desktop_exclude_pid = 0;
    bool desktop_exclude_pid_given = false;
    std::uint64_t desktop_exclude_deadline = 0;
    bool desktop_exclude_deadline_given = false;
    std::u16string desktop_exclude_name;
    bool desktop_exclude_name_given = false;
    std::u16string mixer_music;
    bool mixer_music_given = false;
    int record_generation = 0;  // 1 once --exclude-session is given

    // Tray bookkeeping and camera.
    std::string status_inst;
    std::int64_t stop_gen = -1;
    std::int64_t previous_crash = 0;
    std::string camera;
    std::string camera_consent;
    std::string camera_action;

    // Tests and calibration.
    bool quiet = false;
    double seconds = 0.0;
    double brb_after = 3.0;
    double lose_from = -1.0;
    double lose_to = -1.0;
    bool av_pattern = false;
    double av_offset_ms = 0.0;
    bool av_offset_given = false;
    int calibrate_s = 0;  // 0 = no calibration run
    std::u16string ffmpeg_dir;

    // One-shot tools.
    Tool tool = Tool::none;
    std::u16string tool_app;      // --app-volume and --local-levels program
    double tool_volume = 1.0;     // --app-volume
    bool with_pid = false;
    bool list_personal_devices = false;
};

}  // namespace qvsend
