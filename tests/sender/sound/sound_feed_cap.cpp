// Fitting the extra sound tracks to the Streaming PC's tracks per feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/sound/sound_feed_cap.h"

namespace {

using qvsend::ExtraTrack;

// Two applications, a sound channel, a tone and the Music track.
std::vector<ExtraTrack> five_tracks() {
    return {{"Voice", u"Voice.exe", {}, false, false},
            {"Radio", u"Radio.exe", {}, false, false},
            {"Chat", {}, u"{dev}", false, false},
            {"Tone 1", {}, {}, true, false},
            {"Music", {}, {}, false, true}};
}

std::string titles(const std::vector<ExtraTrack>& extra_tracks) {
    std::string t;
    for (auto& s : extra_tracks) t += (t.empty() ? "" : "|") + s.title;
    return t;
}

struct CapCase {
    int per_feed;
    const char* kept;
    std::vector<std::string> lines;
    bool mic_track = false;
};

TEST(SoundFeedCap, DropsMusicFirstThenApplicationsFromTheEnd) {
    const std::string music = "Sound tracks: no separate Music track (the streaming PC takes ";
    const CapCase cases[] = {
        {0, "Voice|Radio|Chat|Tone 1|Music", {}},
        {-1, "Voice|Radio|Chat|Tone 1|Music", {}},
        {6, "Voice|Radio|Chat|Tone 1|Music", {}},
        // The tone is not counted: main, two applications, Chat and Music fit.
        {5, "Voice|Radio|Chat|Tone 1|Music", {}},
        // The microphone's own track counts.
        {5, "Voice|Radio|Chat|Tone 1", {music + "5 per feed)\n"}, true},
        {4, "Voice|Radio|Chat|Tone 1", {music + "4 per feed)\n"}},
        {3,
         "Voice|Chat|Tone 1",
         {music + "3 per feed)\n", "Sound tracks: Radio not sent apart (the streaming PC takes 3 per feed)\n"}},
        // Sound channels and tones stay even when the count still exceeds the cap.
        {1,
         "Chat|Tone 1",
         {music + "1 per feed)\n", "Sound tracks: Radio not sent apart (the streaming PC takes 1 per feed)\n",
          "Sound tracks: Voice not sent apart (the streaming PC takes 1 per feed)\n"}},
    };
    for (const CapCase& c : cases) {
        auto extra_tracks = five_tracks();
        const auto lines = qvsend::apply_feed_cap(extra_tracks, c.per_feed, c.mic_track);
        EXPECT_EQ(titles(extra_tracks), c.kept) << c.per_feed << " mic " << c.mic_track;
        EXPECT_EQ(lines, c.lines) << c.per_feed;
    }
}

}  // namespace
