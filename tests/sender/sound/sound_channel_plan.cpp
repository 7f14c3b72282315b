// Sound-channel roles against the Streaming PC's tracks per feed, and the
// capture card's sound plan.
#include <gtest/gtest.h>

#include <string>

#include "sender/sound/sound_channel_plan.h"

namespace {

using qvsend::SenderSettings;

// Chat and Music channels, optionally a Game device, one application.
SenderSettings channels(bool game_device) {
    SenderSettings s;
    s.display = true;
    s.roles.roles = {{u"Chat", u"{chat}"}, {u"Music", u"{music}"}};
    s.roles.by_device = {{u"{chat}", u"Chat"}, {u"{music}", u"Music"}};
    if (game_device) {
        s.roles.game_device = u"{game}";
        s.roles.by_device[u"{game}"] = u"Game";
    }
    s.roles.in_use = true;
    s.apps = {u"Voice.exe"};
    return s;
}

TEST(SoundChannelPlan, TrackCountLeavesOutTonesAndCountsTheMicrophonesOwnTrack) {
    SenderSettings s = channels(true);
    s.synthetic_apps = 2;
    EXPECT_EQ(qvsend::planned_track_count(s), 4);   // main, Voice, Chat, Music
    s.exclude_as_track = true;
    s.mic = "mic1";
    EXPECT_EQ(qvsend::planned_track_count(s), 6);
    s.mic_into_main = true;
    EXPECT_EQ(qvsend::planned_track_count(s), 5);

    SenderSettings tones_only;
    tones_only.synthetic_apps = 3;
    tones_only.mic = "mic1";
    EXPECT_FALSE(qvsend::track_count_needed(tones_only));   // main and microphone only
    tones_only.apps = {u"Voice.exe"};
    EXPECT_TRUE(qvsend::track_count_needed(tones_only));
}

TEST(SoundChannelPlan, RolesGoWhenTheStreamingPcTakesFewerTracksOrDoesNotSay) {
    const std::string fewer =
        "Sound channels: the streaming PC takes fewer sound tracks per feed; sending one mix instead of separate sound "
        "devices\n";
    const std::string unsaid =
        "Sound channels: the streaming PC did not say how many sound tracks it takes; sending one mix instead of "
        "separate sound devices\n";
    struct Case {
        int per_feed;
        bool game_device;
        std::string line;   // empty: the roles stay
        bool in_use_after;
    };
    const Case cases[] = {
        {0, false, "", true},       // no limit (not sending to the Streaming PC)
        {4, false, "", true},       // exactly the count
        {9, true, "", true},
        {3, false, fewer, false},
        {1, false, fewer, false},
        {3, true, fewer, true},     // a Game device keeps the roles in use
        {-1, false, unsaid, false},
        {-1, true, unsaid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.per_feed) + (c.game_device ? " with Game" : ""));
        SenderSettings s = channels(c.game_device);
        EXPECT_EQ(qvsend::drop_sound_channels(s, c.per_feed), c.line);
        EXPECT_EQ(s.roles.in_use, c.in_use_after);
        EXPECT_EQ(s.roles.roles.size(), c.line.empty() ? 2u : 0u);
        EXPECT_EQ(s.roles.game_device, c.game_device ? u"{game}" : u"");
        // Only the Game device stays known by its role once the channels went.
        EXPECT_EQ(s.roles.by_device.size(), (c.line.empty() ? 2u : 0u) + (c.game_device ? 1u : 0u));
        EXPECT_EQ(s.apps.size(), 1u);   // applications are the track cap's business
    }
    SenderSettings none;
    EXPECT_EQ(qvsend::drop_sound_channels(none, -1), "");
}

TEST(SoundChannelPlan, CaptureCardDropsTheRolesWhateverTheAnswer) {
    struct Case {
        int per_feed;
        bool mic_into_main, exclude_as_track;
    };
    const Case cases[] = {{-2, false, true}, {4, false, true}, {2, false, true}, {1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.per_feed);
        SenderSettings s = channels(true);
        s.card = true;
        s.display = false;
        s.mic = "mic1";
        s.exclude_as_track = true;
        qvsend::plan_card_sound(s, c.per_feed);
        EXPECT_FALSE(s.roles.in_use);
        EXPECT_TRUE(s.roles.roles.empty());
        EXPECT_TRUE(s.roles.game_device.empty());
        EXPECT_TRUE(s.roles.by_device.empty());
        EXPECT_EQ(s.mic_into_main, c.mic_into_main);
        EXPECT_EQ(s.exclude_as_track, c.exclude_as_track);
    }
    // Without a microphone there is nothing to put into the main track.
    SenderSettings s = channels(false);
    s.card = true;
    qvsend::plan_card_sound(s, 1);
    EXPECT_FALSE(s.mic_into_main);
}

}  // namespace
