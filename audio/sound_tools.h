#pragma once
// The one-shot sound tools: the programs that play sound, a dump of every
// playback device and its sessions, the local levels behind the sound bars,
// and a session volume fix. Each gathers what the machine holds into plain
// records and formats its fixed answer from them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvaudio {

struct ToolSession {
    std::uint32_t pid = 0;
    std::string state;       // "active", "inactive", "expired"
    std::string identifier;  // the session identifier the program name comes from
    bool has_control2 = true;  // false: every tool passes the session over
    bool has_meter = true;
    double peak = 0.0;
    bool has_volume = true;
    double volume = 1.0;  // -1.0 when it could not be read
    bool muted = false;
};

struct ToolEndpoint {
    std::string id;
    std::string name;  // empty: no friendly name
    bool is_default = false;
    bool sessions_ok = true;  // false: its session manager could not be had
    std::vector<ToolSession> sessions;
};

// The active playback endpoints with their sessions, in enumeration order.
// A device collection that cannot be enumerated counts as one without
// devices (an empty list).
void gather_sound_endpoints(std::vector<ToolEndpoint>& out);

// --list-apps: "[...]\n", one object per program (merged by name, case ignored).
std::string format_sound_apps(const std::vector<ToolEndpoint>& eps, std::uint32_t own_pid, bool with_pid);
// --list-audio: one pass ("=== pass N ===" then each device and its sessions).
std::string format_audio_pass(const std::vector<ToolEndpoint>& eps, int pass);

// --local-levels: what one sample of the meters read.
struct LevelSample {
    bool master_ok = false;
    double master = 0.0;
    std::vector<ToolEndpoint> endpoints;  // index order = enumeration order
};
// The answer line from the samples; music names the program ("" for none).
std::string format_local_levels(const std::vector<LevelSample>& samples, std::string_view music);
// 20 log10(peak) for a peak above 1e-6, not below -120; else -120.
double peak_db(double peak);

// --app-volume over the gathered sessions; set_volume/set_mute change a
// session by pid and answer false on failure. Lines go to out; the result is
// 0 when a session was handled, 4 when none matched.
struct VolumeOps {
    std::function<bool(std::uint32_t pid, double volume)> set_volume;
    std::function<bool(std::uint32_t pid, bool muted)> set_mute;
    // Re-reads one session after the change (volume, mute, peak).
    std::function<ToolSession(std::uint32_t pid, const ToolSession& before)> reread;
};
int app_volume_pass(const std::vector<ToolEndpoint>& eps, std::string_view text, double volume,
                    const VolumeOps& ops, std::string& out);
// The volume argument: not above 0, above 1, or not a number gives 1.0.
double tool_volume(double v);

// The tools on this machine; each prints its answer on standard output and
// answers the process exit code (3, with nothing printed, when the device
// enumerator cannot be created).
int print_sound_apps(bool with_pid);
int print_audio_sessions();
// Answers {"paused":"sending"} while a sender runs (its stop event exists).
int local_levels(std::string_view music);
int set_app_volume(std::string_view text, double volume);

}  // namespace qvaudio
