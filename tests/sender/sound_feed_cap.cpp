// Fitting the extra sound tracks to the Streaming PC's tracks per feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/sound_feed_cap.h"

namespace {

using qvsend::ExtraTrack;

// Two applications, a sound channel, a tone and the Music track.
std::vector<ExtraTrack> five_tracks() {
    // The order matters to the expected results: applications are dropped from the end, so Radio
    // goes before Voice.
    return {{"Voice", u"Voice.exe", {}, false, false},
            {"Radio", u"Radio.exe", {}, false, false},
            {"Chat", {}, u"{dev}", false, false},
            {"Tone 1", {}, {}, true, false},
            {"Music", {}, {}, false, true}};
}

std::string titles(const std::vector<ExtraTrack>& extra_tracks) {
    // Joins the titles with "|", so one comparison checks both which tracks are left and their
    // order.
    std::string t;
    for (auto& s : extra_tracks) t += (t.empty() ? "" : "|") + s.title;
    return t;
}

struct CapCase {
    int per_feed;
    const char* kept;
    std::vector<std::string> lines;
};

TEST(SoundFeedCap, DropsMusicFirstThenApplicationsFromTheEnd) {
    const std::string music = "Sound tracks: no separate Music track (the streaming PC takes ";
    // The main track counts too, so these five need a cap of 6. At 5 the Music track goes, and at
    // 4 Radio follows. At 1 both applications go, yet Chat and Tone 1 stay, three tracks with the
    // main one. Zero and negative values set no limit.
    const CapCase cases[] = {
        {0, "Voice|Radio|Chat|Tone 1|Music", {}},
        {-1, "Voice|Radio|Chat|Tone 1|Music", {}},
        {6, "Voice|Radio|Chat|Tone 1|Music", {}},
        {5, "Voice|Radio|Chat|Tone 1", {music + "5 per feed)\n"}},
        {4,
         "Voice|Chat|Tone 1",
         {music + "4 per feed)\n", "Sound tracks: Radio not sent apart (the streaming PC takes 4 per feed)\n"}},
        // Sound channels and tones stay even when the count still exceeds the cap.
        {1,
         "Chat|Tone 1",
         {music + "1 per feed)\n", "Sound tracks: Radio not sent apart (the streaming PC takes 1 per feed)\n",
          "Sound tracks: Voice not sent apart (the streaming PC takes 1 per feed)\n"}},
    };
    for (const CapCase& c : cases) {
        auto extra_tracks = five_tracks();
        // The list is cut down in place, so each case starts from a fresh one. The returned lines
        // follow the order of the drops.
        const auto lines = qvsend::apply_feed_cap(extra_tracks, c.per_feed);
        EXPECT_EQ(titles(extra_tracks), c.kept) << c.per_feed;
        EXPECT_EQ(lines, c.lines) << c.per_feed;
    }
}

// The microphone's own track counts against the cap like the main track.
TEST(SoundFeedCap, MicrophoneTrackCounts) {
    const std::string music = "Sound tracks: no separate Music track (the streaming PC takes ";
    // With the microphone there are seven tracks in all, so each step comes at a cap one higher
    // than in the test above: 7 keeps everything, 6 drops Music and 5 drops Radio as well.
    const CapCase cases[] = {
        {7, "Voice|Radio|Chat|Tone 1|Music", {}},
        {6, "Voice|Radio|Chat|Tone 1", {music + "6 per feed)\n"}},
        {5,
         "Voice|Chat|Tone 1",
         {music + "5 per feed)\n", "Sound tracks: Radio not sent apart (the streaming PC takes 5 per feed)\n"}},
    };
    for (const CapCase& c : cases) {
        auto extra_tracks = five_tracks();
        const auto lines = qvsend::apply_feed_cap(extra_tracks, c.per_feed, true);
        EXPECT_EQ(titles(extra_tracks), c.kept) << c.per_feed;
        EXPECT_EQ(lines, c.lines) << c.per_feed;
    }
}

}  // namespace
