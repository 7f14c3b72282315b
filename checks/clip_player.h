#pragma once
// What the sound check's clip state needs of the player that plays a clip
// once on this PC's default playback device.
#include <array>
#include <cstdint>
#include <memory>

namespace qvsoundplay {

// Five seconds of 48 kHz stereo 16-bit little-endian PCM, filled in 32 parts.
struct Clip {
    static constexpr std::size_t bytes = 960000;
    std::array<std::uint8_t, bytes> pcm{};
};

// Player states.
inline constexpr int player_not_started = 0;
inline constexpr int player_playing = 1;
inline constexpr int player_played = 2;
inline constexpr int player_stopped = 3;  // a stop request, the deadline, or no job
inline constexpr int player_failed = 4;

class Player {
public:
    virtual ~Player() = default;
    // Starts playing the clip until the end or the deadline (monotonic ms).
    virtual bool play(std::shared_ptr<const Clip> clip, std::int64_t deadline) = 0;
    virtual void set_deadline(std::int64_t deadline) = 0;
    virtual int state() = 0;
    virtual void stop() = 0;
};

}  // namespace qvsoundplay
