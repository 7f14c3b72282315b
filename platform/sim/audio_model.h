#pragma once
// The simulated machine's sound: playback (render) and capture endpoints with
// their clocks and fault switches, and the sound sessions of processes, read
// from the "audio" member of the machine (seed plus run-time state, section
// "devices"). Everything a capture hears is a pure function of the model and
// the time on the performance-counter line, so every process hears the same.
//
// Members of "audio" beyond the basic machine file (all optional):
//   render[] / capture[]: "default" true or a list of roles ("console",
//     "multimedia", "communications"); "clock" {"drift_ppm","jitter_us",
//     "packet_ms"}; "fail" {"session_manager": bool, "process_loopback":
//     "timeout"} (render; the timeout is reported at once, not waited for),
//     {"startup","open","activate","initialize": HRESULT number} (capture);
//     capture also "device_id" (64 hex) and "flags_script" (a list of packet
//     flag lists: "discontinuity", "silent", "timestamp_error", "no_qpc").
//   render also "mix_format" {"rate","channels","bits","float"} (the shared
//     mode's format; default 48000 Hz, 2 channels, 32-bit float) or "none"
//     (the format cannot be read); render "fail" "activate" and "initialize"
//     fail the render client's calls with that HRESULT; "render_speed" (a
//     factor above 0, default 1): a PCM render stream drains that many times
//     faster than real time.
//   sessions[]: "state" ("active", "inactive", "expired"), "identifier",
//     "echo_of_mic" {"delay_ms","gain"}: the first capture endpoint's sound,
//     delayed and scaled, added to the session's own; "no_meter",
//     "no_volume", "no_control2" (the session lacks that interface),
//     "volume_read_fails", "volume_set_fails" (its volume control errs).
// Sound kinds are those of content.h plus "speech" (seeded syllables of noise)
// and "wav" with "path" (a WAV file, looped; see wav_sound.h).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sim/machine.h"

namespace qvplat::sim {

struct AudioClock {
    double drift_ppm = 0.0;
    double jitter_us = 0.0;
    int packet_ms = 10;
};

struct MixFormat {
    bool available = true;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t bits = 32;
    bool is_float = true;
};

struct AudioEndpoint {
    std::string id;
    std::string name;             // empty: no friendly name
    std::string state = "active";  // "active", "disabled", "unplugged", "not_present"
    std::vector<std::string> roles;  // default for these roles
    AudioClock clock;
    Sound sound;                  // capture endpoints: what the mic hears
    std::string wav;              // the file of a "wav" sound
    std::string device_id;        // capture: 64 hex
    bool fail_session_manager = false;
    bool fail_process_loopback_timeout = false;
    std::uint32_t fail_startup = 0, fail_open = 0, fail_activate = 0, fail_initialize = 0;
    std::vector<std::uint32_t> flags_script;  // per packet, cycled
    MixFormat mix_format;                     // render
    double render_speed = 1.0;                // render: how many times real time a PCM stream drains
    bool active() const { return state == "active"; }
    bool is_default(std::string_view role) const;
};

struct SimSession {
    std::uint32_t pid = 0;
    std::string endpoint;
    std::string state = "active";
    double volume = 1.0;
    bool muted = false;
    Sound sound;
    std::string wav;  // the file of a "wav" sound
    std::string identifier;
    double echo_delay_ms = -1.0;  // < 0: no echo of the mic
    double echo_gain = 0.0;
    bool no_meter = false, no_volume = false, no_control2 = false;
    bool volume_read_fails = false, volume_set_fails = false;
};

struct AudioModel {
    std::vector<AudioEndpoint> render;
    std::vector<AudioEndpoint> capture;
    std::vector<SimSession> sessions;
    std::vector<Process> processes;

    const AudioEndpoint* render_endpoint(std::string_view id) const;  // ASCII case ignored
    const AudioEndpoint* capture_endpoint(std::string_view id) const;
    std::string default_render(std::string_view role = "console") const;
    bool alive(std::uint32_t pid) const;
    // pid lies in the process tree rooted at root (by parent pids).
    bool in_tree(std::uint32_t pid, std::uint32_t root) const;
};

// Packet flags as the capture client reports them.
inline constexpr std::uint32_t flag_discontinuity = 1;
inline constexpr std::uint32_t flag_silent = 2;
inline constexpr std::uint32_t flag_timestamp_error = 4;
inline constexpr std::uint32_t flag_no_qpc = 0x100;  // ours: the packet has no position

AudioModel audio_model_from_json(const Json& machine_doc);
// The current model, re-parsed only when the machine changed.
std::shared_ptr<const AudioModel> audio_model();

// One sample of a sound at time t (seconds on the performance-counter line);
// wav names the file of a "wav" sound.
double sound_value(const Sound& s, double t, const std::string& wav = {});

// Which sessions a capture hears.
struct SessionFilter {
    enum Kind { device, include_tree, exclude_tree } kind = device;
    std::uint32_t root = 0;
};
// The loopback sample of an endpoint at time t: the sum of volume x sound of
// its active, unmuted sessions that pass the filter.
double loopback_value(const AudioModel& m, std::string_view endpoint, const SessionFilter& f, double t);
// The sessions loopback_value sums, chosen once for a whole packet, and the
// sample of just those.
std::vector<const SimSession*> loopback_sessions(const AudioModel& m, std::string_view endpoint, const SessionFilter& f);
double loopback_value(const AudioModel& m, const std::vector<const SimSession*>& heard, double t);
// Peak of one session over the 10 ms before t (0 when muted or inactive).
double session_peak(const AudioModel& m, const SimSession& s, double t);

// Device sample n of a clock is taken at n / (48000 (1 + drift)) seconds; the
// stamp adds jitter that is a pure function of (endpoint id, packet number).
double device_sample_time(const AudioClock& c, std::int64_t n);
std::int64_t device_sample_at(const AudioClock& c, double t);  // first sample at or after t
double packet_jitter_s(const AudioClock& c, std::string_view endpoint, std::int64_t packet);

// Run-time changes, seen by every process within one packet.
Err set_session_volume(std::uint32_t pid, double volume);
Err set_session_mute(std::uint32_t pid, bool muted);
Err set_session_state(std::uint32_t pid, std::string_view state);  // start/stop a session
Err add_session(const Json& session);
// An active session of process `pid` playing `sound` on endpoint `endpoint`.
Err add_playing_session(std::uint32_t pid, std::string_view endpoint, const Sound& sound);
Err set_default_render(std::string_view id);       // all three roles
Err set_endpoint_state(std::string_view id, std::string_view state);  // render or capture

}  // namespace qvplat::sim
