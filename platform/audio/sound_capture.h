#pragma once
// The sound service: playback endpoints and their sessions, loopback of a
// playback device or of one process tree, microphones, and a scripted packet
// source for tests. Backed by the simulated machine (platform/sim).
//
// Calls answer HRESULT-shaped numbers as the platform's audio engine does,
// so callers can print and branch on them unchanged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <vector>

namespace qvplat {

using HResult = std::uint32_t;
inline constexpr HResult hr_ok = 0;
inline constexpr HResult hr_not_found = 0x80070490;           // element not found
inline constexpr HResult hr_access_denied = 0x80070005;
inline constexpr HResult hr_timeout = 0x800705B4;             // activation did not complete
inline constexpr HResult hr_device_invalidated = 0x88890004;  // unplugged, disabled, or target ended
inline constexpr HResult hr_unsupported_format = 0x88890008;
inline constexpr HResult hr_exclusive_in_use = 0x8889000A;
inline constexpr HResult hr_endpoint_create_failed = 0x8889000F;
inline constexpr HResult hr_fail = 0x80004005;

// Packet flags.
inline constexpr std::uint32_t packet_discontinuity = 1;
inline constexpr std::uint32_t packet_silent = 2;
inline constexpr std::uint32_t packet_timestamp_error = 4;

struct PlaybackEndpoint {
    std::string id;
    std::string name;  // empty when the friendly name cannot be read
    std::string state;
    bool is_default = false;  // console role
};

struct SoundSession {
    std::uint32_t pid = 0;
    std::string endpoint;
    std::string state;
    std::string identifier;
    double volume = 1.0;
    bool muted = false;
    double peak = 0.0;  // over the last 10 ms; 0 without a meter
    // What the session offers: its extended control interface, a peak meter,
    // a volume control, and whether reading that volume works (volume and
    // muted mean nothing when it does not).
    bool has_control2 = true;
    bool has_meter = true;
    bool has_volume = true;
    bool volume_read_ok = true;
};

// Creating the device enumerator: hr_fail when it cannot be created (the
// fault point "audio.enumerator.fail"; the point is only looked at here).
HResult open_device_enumerator();
// Enumeration (fixture order). hr_fail when the devices cannot be listed at
// all: the enumerator cannot be created ("audio.enumerator.fail") or its
// collection cannot be enumerated ("audio.endpoints.fail"); one endpoint
// whose session manager is broken does not fail the list.
HResult playback_endpoints(std::vector<PlaybackEndpoint>& out);
// The default playback endpoint for a role ("console", "multimedia",
// "communications"); empty when there is none.
std::string default_playback_endpoint(std::string_view role = "console");
// Every session of every endpoint, as the machine holds them.
HResult sound_sessions(std::vector<SoundSession>& out);
// The sessions of one playback endpoint, through its own session manager:
// hr_fail when that manager cannot be had (the endpoint's "fail"
// {"session_manager": true} on the machine), hr_not_found for an unknown id.
HResult endpoint_sessions(std::string_view endpoint_id, std::vector<SoundSession>& out);
// The master meter of a playback endpoint: the peak of its mix over the last
// 10 ms. hr_not_found for an unknown id, hr_device_invalidated when it is not active.
HResult endpoint_peak(std::string_view endpoint_id, double& peak);
// hr_fail for a session whose volume control refuses the call (the
// machine's "volume_set_fails"), hr_not_found for an unknown pid.
HResult set_session_volume(std::uint32_t pid, double volume);
HResult set_session_mute(std::uint32_t pid, bool muted);

// One captured packet. Frames are interleaved: two channels for loopback,
// one for a microphone. qpc is the position in 100 ns units, 0 when missing.
struct SoundPacket {
    std::vector<float> data;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::int64_t qpc = 0;
};

class SoundCapture {
public:
    virtual ~SoundCapture() = default;
    int channels() const { return channels_; }
    // Waits up to ms for a packet; false on a time-out.
    virtual bool wait(int ms) = 0;
    // Frames of the next packet (0: none yet), or an error.
    virtual HResult next_packet_size(std::uint32_t& frames) = 0;
    // Takes the next packet; the service keeps nothing of it afterwards.
    virtual HResult get_packet(SoundPacket& p) = 0;

protected:
    int channels_ = 2;
};

enum class ProcessLoopback { include_tree, exclude_tree };

// Loopback of a playback endpoint by id.
HResult open_device_loopback(std::string_view endpoint_id, std::unique_ptr<SoundCapture>& out);
// Loopback of a process tree on the console default endpoint (the one that is
// default at activation). hr_not_found when the process is not running.
HResult open_process_loopback(std::uint32_t pid, ProcessLoopback mode, std::unique_ptr<SoundCapture>& out);
// A microphone (capture endpoint) by endpoint id, mono. On failure *step (when
// given) names the step that failed: "open device", "activate" or "initialize".
HResult open_microphone(std::string_view endpoint_id, std::unique_ptr<SoundCapture>& out, std::string* step = nullptr);
// False when the capture-device service cannot start (the machine's fault switch).
bool capture_devices_start();
// The capture endpoint id of a microphone's 64-hex device id; empty when none.
std::string microphone_endpoint(std::string_view device_id);

// Scripted packets for tests: open_scripted(name) replays them exactly, each
// at once, then reports no more packets; an entry with hr set fails that call.
struct ScriptedPacket {
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::int64_t qpc = 0;
    float value = 0.0f;  // every sample
    HResult hr = hr_ok;
    int channels = 2;
};
void set_packet_script(std::string name, std::vector<ScriptedPacket> packets);
HResult open_scripted(std::string_view name, std::unique_ptr<SoundCapture>& out);

// Watches the default playback endpoint (console role); calls back on each
// change from a thread of its own, polled every 100 ms.
class DefaultEndpointWatch {
public:
    explicit DefaultEndpointWatch(std::function<void(const std::string& new_id)> on_change);
    ~DefaultEndpointWatch();
    DefaultEndpointWatch(const DefaultEndpointWatch&) = delete;
    DefaultEndpointWatch& operator=(const DefaultEndpointWatch&) = delete;
    // Changes seen since the watch started.
    std::uint32_t changes() const { return changes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> changes_{0};
    std::thread thread_;
};

}  // namespace qvplat
