#pragma once
// Process-wide tables the sound captures read and write: the keep-off
// target, the sound-channel roles, and the claims that keep two device
// loopbacks off one playback device. Each has its own lock; none is ever
// held together with another.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvaudio {

// exclude_state codes.
inline constexpr int kKeptOff = 1;        // kept off by process loopback
inline constexpr int kNotKeptOff = 2;     // could not be kept off (never in this sender)
inline constexpr int kNotKeptOffNow = 4;  // anti-cheat wait, or lost after it had worked

struct KeepOffState {
    std::mutex keep_off_lock;
    // Under keep_off_lock:
    std::string app_name;
    std::string session_id;
    std::string desktop_exclude;
    std::uint32_t generation = 0;
    std::uint32_t instance_tag = 0;
    // Single atomic values:
    std::atomic<std::uint32_t> exclude_pid{0};
    std::atomic<int> exclude_state{0};
    std::atomic<std::uint32_t> exclude_ack_gen{0};
    std::atomic<std::uint32_t> music_ack_gen{0};
    std::atomic<std::uint32_t> active_pid{0};
    std::atomic<std::uint32_t> failed_pid{0};
    std::atomic<bool> once_kept_off{false};

    std::string exclude_app_name();
    std::string exclude_session_id();
    std::string desktop_exclude_name();
};

struct SoundRoles {
    std::mutex lock;
    bool sound_channels_mode = false;
    std::string game_endpoint_id;                // empty: Game follows the default device
    std::map<std::string, std::string> roles;    // lower-case endpoint id -> role name
    std::map<std::string, bool> missing;         // role name -> its device failed to open

    std::string endpoint_role_name(std::string_view id);
    void set_role_missing(const std::string& role, bool is_missing);
    // The missing roles among Game, Chat, Music, Alerts, in that order.
    std::vector<std::string> roles_missing();
};

// Claims on playback endpoints (ids compared without regard to case).
class DeviceClaims {
public:
    bool try_add(std::string_view id);
    void remove(std::string_view id);

private:
    std::mutex lock_;
    std::vector<std::string> ids_;
};

// One claim, released when it goes.
class DeviceClaim {
public:
    explicit DeviceClaim(DeviceClaims& list) : list_(list) {}
    ~DeviceClaim() { release(); }
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;
    bool claim(std::string_view id);
    void release();

private:
    DeviceClaims& list_;
    std::string id_;
};

// 1 to 200 characters of letters, digits, '-', '.', '{', '}'.
bool is_endpoint_id(std::string_view id);

// The two status members of the desktop mode, each after a comma.
std::string desktop_mode_fields();

}  // namespace qvaudio
