/*
 * Shortens the track list until it and one further track fit the per-feed cap, giving up Music
 * first and then applications from the last one back, with a text line for each.
 */
#include "sender/sound_feed_cap.h"

#include <algorithm>

namespace qvsend {

std::vector<std::string> apply_feed_cap(std::vector<SoundTrackSpec>& specs, int per_feed) {
    std::vector<std::string> lines;
    if (per_feed < 1) return lines;
    const auto count = [&] { return static_cast<int>(specs.size()) + 1; };
    const auto cap_text = std::to_string(per_feed);
    auto music = std::find_if(specs.begin(), specs.end(), [](const SoundTrackSpec& t) { return t.music; });
    if (count() > per_feed && music != specs.end()) {
        specs.erase(music);
        lines.push_back("Sound tracks: no separate Music track (the streaming PC takes " + cap_text + " per feed)\n");
    }
    while (count() > per_feed) {
        auto app = std::find_if(specs.rbegin(), specs.rend(), [](const SoundTrackSpec& t) { return !t.program.empty(); });
        // Tracks that are neither Music nor applications stay, even over the cap.
        if (app == specs.rend()) break;
        lines.push_back("Sound tracks: " + app->title + " not sent apart (the streaming PC takes " + cap_text +
                        " per feed)\n");
        // A reverse iterator's base is one past its element, hence the next.
        specs.erase(std::next(app).base());
    }
    return lines;
}

}  // namespace qvsend
