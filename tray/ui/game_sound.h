#pragma once
// The two notices about the game's sound: "Viewers hear silence" (the Sender
// can only send silence) and "Game is very quiet". Driven once a second with
// the Sender's status text and the monotonic time, so tests run it on a
// made-up clock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct SoundNotice {
    std::string title;
    std::string text;
    bool operator==(const SoundNotice&) const = default;
};

// The game's name for a notice: the executable name up to its last '.', cut
// where "Client-Win64-Shipping" begins when the name is 21 characters or more.
std::string game_display_name(std::string_view exe);

class GameSoundNotices {
public:
    // quiet_until: the end of a quiet restart's window (monotonic ms; 0: none).
    explicit GameSoundNotices(std::uint64_t quiet_until = 0) : quiet_until_(quiet_until) {}
    // One tick: the notices to show now.
    std::vector<SoundNotice> tick(std::string_view status, bool sending, std::uint64_t now_ms);

private:
    std::uint64_t quiet_until_;
    bool silence_shown_ = false;
    bool silence_suppressed_ = false;
    int quiet_count_ = 0;
    std::string last_game_;
};

}  // namespace qv
