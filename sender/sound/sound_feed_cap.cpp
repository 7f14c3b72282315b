/*
 * Shortens the list of extra tracks until it fits the receiver's limit, giving up Music first and
 * then applications from the back, with one line to print for each track removed. With an own mic
 * track, Music and three applications, the count is 6; a limit of 4 removes Music and the last
 * application.
 */
#include "sender/sound/sound_feed_cap.h"

#include <algorithm>

namespace qvsend {

std::vector<std::string> apply_feed_cap(std::vector<ExtraTrack>& extra_tracks, int per_feed, bool mic_track) {
    std::vector<std::string> lines;
    if (per_feed < 1) return lines;
    // The main track, the microphone's and every extra track but the generated tones.
    const auto count = [&] {
        // The count is taken afresh on each call, since the list shrinks between calls.
        const auto tones = std::count_if(extra_tracks.begin(), extra_tracks.end(), [](const ExtraTrack& t) { return t.tone; });
        return static_cast<int>(extra_tracks.size() - static_cast<std::size_t>(tones)) + 1 + (mic_track ? 1 : 0);
    };
    const auto cap_text = std::to_string(per_feed);
    auto music = std::find_if(extra_tracks.begin(), extra_tracks.end(), [](const ExtraTrack& t) { return t.music; });
    if (count() > per_feed && music != extra_tracks.end()) {
        extra_tracks.erase(music);
        lines.push_back("Sound tracks: no separate Music track (the streaming PC takes " + cap_text + " per feed)\n");
    }
    while (count() > per_feed) {
        auto app = std::find_if(extra_tracks.rbegin(), extra_tracks.rend(), [](const ExtraTrack& t) { return !t.program.empty(); });
        // Tracks without a program, such as those of a sound device, are not removed here, so the
        // loop must end when no application is left, even if the count is still above the limit.
        if (app == extra_tracks.rend()) break;
        lines.push_back("Sound tracks: " + app->title + " not sent apart (the streaming PC takes " + cap_text +
                        " per feed)\n");
        // The title is copied into the line before the erase destroys the track. A reverse
        // iterator's base() points one element further on, hence std::next to erase the track that
        // was found.
        extra_tracks.erase(std::next(app).base());
    }
    return lines;
}

}  // namespace qvsend
