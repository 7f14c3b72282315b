#pragma once
// The state machine of the one sound-check clip: its buffer, phase, the
// deadlines that end it, the Streaming PC's lease facts and the rule that
// allows playback. Every call takes the time (monotonic ms) and is made under
// the manager's mutex; the class has no lock of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "checks/clip_player.h"
#include "checks/soundcheck_msgs.h"

namespace qvsoundplay {

enum class ClipPhase : std::uint8_t { empty = 0, capturing = 1, ready = 2, playing = 3, played = 4, ended = 5, failed = 6 };
const char* clip_phase_word(ClipPhase p);

// What the tray knows of the Sender for the sound check.
struct SoundcheckSnapshot {
    bool idle = false;          // nothing is being sent
    bool sender_gone = false;   // no Sender process is alive
    std::uint64_t stop_count = 0;
    std::int64_t stop_gen = -1; // -1: unknown
    std::string kid;            // the pairing's key id
    bool valid = false;
};

inline constexpr std::int64_t page_hold_ms = 2500;
inline constexpr std::int64_t clip_life_ms = 120000;
inline constexpr std::int64_t start_grace_ms = 3000;
inline constexpr std::int64_t lease_valid_ms = 1000;
inline constexpr std::int64_t feed_clear_ms = 999;  // play needs the feed clear for longer than this

class ClipState {
public:
    explicit ClipState(Player* player) : player(player) {}

    bool begin(std::int64_t now, const SoundcheckSnapshot& snapshot);
    void set_state(ClipPhase p);
    void tick(std::int64_t now);
    bool take_part(const ClipReq& req, std::string_view reply, unsigned track);
    bool ready(unsigned track, const Lease& lease, std::int64_t request_time, std::int64_t now,
               const SoundcheckSnapshot& facts);
    bool lease_update(const Lease& lease, std::int64_t request_time, std::int64_t now,
                      const SoundcheckSnapshot& facts);
    bool play_allowed(std::int64_t now, const SoundcheckSnapshot& facts) const;
    // Starts the player on the clip; false (play_failed set) when it would not start.
    bool start_play(std::int64_t now);
    // Every status request of the owning page renews it.
    void touch_page(std::int64_t now) { page_deadline = now + page_hold_ms; }

    Player* player;
    std::shared_ptr<Clip> clip;
    ClipPhase phase = ClipPhase::empty;
    Lease capture_lease;  // from the health answer when capturing began
    SoundcheckSnapshot begin_id;
    SoundcheckSnapshot stopped_id;
    std::uint64_t last_media = 0;
    std::uint64_t parts = 0;
    unsigned track = 0;
    std::int64_t play_allowed_since = -1;
    std::int64_t lease_deadline = 0;
    std::int64_t page_deadline = 0;
    std::int64_t clip_deadline = 0;
    std::int64_t start_grace = 0;
    bool play_failed = false;
    std::int64_t play_window_end = 0;

private:
    bool apply_lease(const Lease& lease, std::int64_t request_time, std::int64_t now, const SoundcheckSnapshot& facts);
};

}  // namespace qvsoundplay
