/*
 * Counts the sound tracks a run would send and trims the settings to what the receiver accepts.
 * The functions edit the settings in place, so they have to run before the track list is built
 * from them.
 */
#include "sender/sound/sound_channel_plan.h"

#include <algorithm>

namespace qvsend {

int planned_track_count(const SenderSettings& s) {
    const std::size_t apps = std::min(s.apps.size(), max_app_tracks);
    const bool mic_track = !s.mic.empty() && !s.mic_into_main;
    // Two applications, an own mic track, one role and Music give 1 + 1 + 2 + 1 + 1 = 6. A mic
    // mixed into the main track adds nothing.
    return 1 + (mic_track ? 1 : 0) + static_cast<int>(apps) + static_cast<int>(s.roles.roles.size()) +
           (s.exclude_as_track ? 1 : 0);
}

bool track_count_needed(const SenderSettings& s) {
    const bool mic_track = !s.mic.empty() && !s.mic_into_main;
    return planned_track_count(s) > 1 + (mic_track ? 1 : 0);
}

void plan_card_sound(SenderSettings& s, int per_feed) {
    s.roles = SoundRoles{};
    if (per_feed == 1) {
        s.mic_into_main = !s.mic.empty();
        s.exclude_as_track = false;
    }
}

std::string drop_sound_channels(SenderSettings& s, int per_feed) {
    if (!s.roles.in_use) return {};
    const char* why = nullptr;
    // A count of 0 matches neither case and keeps the roles. With two roles and an own mic track
    // four are planned, so 3 drops the roles and 4 keeps them.
    if (per_feed < 0)
        why = "the streaming PC did not say how many sound tracks it takes";
    else if (per_feed >= 1 && per_feed < planned_track_count(s))
        why = "the streaming PC takes fewer sound tracks per feed";
    if (why == nullptr) return {};
    s.roles.roles.clear();
    std::erase_if(s.roles.by_device, [&](const auto& entry) { return entry.second != u"Game"; });
    s.roles.in_use = !s.roles.game_device.empty();
    return std::string("Sound channels: ") + why + "; sending one mix instead of separate sound devices\n";
}

}  // namespace qvsend
