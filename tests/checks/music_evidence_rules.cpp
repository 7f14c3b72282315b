/*
 * Compares two snapshots of the music capture evidence, one from the start of a check and one from
 * now, and expects the exact sentence the user gets, or none. A flag says whether the Gaming PC's
 * app capture is judged: with it the app and its capture flags count, without it the output's
 * change count does. The same differences are worded one way during a run and another once a
 * result exists. A last table covers reading from an app list whether the music app is making
 * sound.
 */
#include "checks/music_evidence_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace qvchecks;
using qvmcrun::Evidence;

// The defaults describe a healthy capture with session 0, so a case names only what differs. The
// third field is always 0 here.
Evidence ev(std::uint32_t changes, std::uint32_t app, bool unsupported = false, bool lost = false,
            std::uint32_t session = 0) {
    return Evidence{changes, app, 0, static_cast<std::uint8_t>(unsupported), static_cast<std::uint8_t>(lost), session};
}

const std::string reopened = "Your music app was closed or reopened during the check. Run it again.";
const std::string cant =
    "Quorvane can't capture your music app on its own right now, so it can't be checked. Open \"Keep my music off "
    "the stream\", fix what it says, then run the check again.";
const std::string output = "The sound output on your Gaming PC changed during the check. Run it again.";

// What matters is when a flag appeared. Lost only in the second snapshot means the app was
// reopened; lost in both means it could not be captured from the start. Without the gaming flag
// the app number and both flags are ignored, and a session that moves from 5 to 6 is no error
// here.
TEST(MusicEvidenceRules, DuringRun) {
    struct Case {
        Evidence b, c;
        bool gaming;
        std::string want;
    } cases[] = {
        {ev(1, 7), ev(1, 7), true, ""},
        {ev(1, 7), ev(1, 7, false, true), true, reopened},
        {ev(1, 7, false, true), ev(1, 7, false, true), true, cant},
        {ev(1, 7), ev(1, 7, true), true, cant},
        {ev(1, 7), ev(2, 8), true, reopened},
        {ev(1, 7), ev(2, 8), false, output},
        {ev(1, 7), ev(1, 8, true, true), false, ""},
        {ev(1, 7, false, false, 5), ev(1, 7, false, false, 6), true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(evidence_run_error(c.b, c.c, c.gaming), c.want);
    // Before a run there is only one snapshot, so lost and unsupported give the same sentence.
    EXPECT_EQ(evidence_start_error(ev(1, 1, true), true), cant);
    EXPECT_EQ(evidence_start_error(ev(1, 1, false, true), true), cant);
    EXPECT_EQ(evidence_start_error(ev(1, 1, true), false), "");
}

TEST(MusicEvidenceRules, Stale) {
    const std::string changed =
        "Your music app was closed, reopened or changed since this check, so this result is out of date. Run the check again.";
    const std::string any_more =
        "Quorvane can't capture your music app on its own any more, so this result is out of date. Open \"Keep my music "
        "off the stream\", fix what it says, then run the check again.";
    const std::string out =
        "The sound output on your Gaming PC changed since this check, so this result is out of date. Run the check again.";
    const std::string restarted =
        "Quorvane restarted sending since this check, so this result is out of date. Run the check again.";
    // A changed session makes a result stale only when both numbers are known: 5 to 6 means a
    // restart, while a 0 on either side says nothing.
    struct Case {
        Evidence b, c;
        bool gaming;
        std::string want;
    } cases[] = {
        {ev(1, 7, false, false, 5), ev(1, 7, false, false, 5), true, ""},
        {ev(1, 7), ev(1, 8), true, changed},
        {ev(1, 7), ev(1, 7, false, true), true, changed},
        {ev(1, 7), ev(1, 7, true), true, any_more},
        {ev(1, 7), ev(1, 8, true), false, ""},
        {ev(1, 7), ev(3, 7), false, out},
        {ev(1, 7, false, false, 5), ev(1, 7, false, false, 6), false, restarted},
        {ev(1, 7, false, false, 0), ev(1, 7, false, false, 6), false, ""},
        {ev(1, 7, false, false, 5), ev(1, 7, false, false, 0), false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(evidence_stale_text(c.b, c.c, c.gaming), c.want);
}

TEST(MusicEvidenceRules, AppListPlaying) {
    // The name matches in any letter case, and a peak counts from 0.01 up, so 0.009 is silence.
    // The first entry with the name decides: 0.0 followed by 0.5 is not playing. A missing peak, a
    // peak that is text, or JSON cut short also reads as not playing.
    struct Case {
        const char* list;
        bool playing;
    } cases[] = {
        {R"({"apps":[{"exe":"spotify.exe","peak":0.02}]})", true},
        {R"({"apps":[{"exe":"spotify.exe","peak":0.009}]})", false},
        {R"({"apps":[{"exe":"SPOTIFY.EXE","pid":4,"peak":0.01}]})", true},
        {R"({"apps":[{"exe":"spotify.exe"},{"exe":"game.exe","peak":0.5}]})", false},
        {R"({"apps":[{"exe":"spotify.exe","peak":0.0},{"exe":"spotify.exe","peak":0.5}]})", false},
        {R"({"apps":[{"exe":"chrome.exe","peak":0.5}]})", false},
        {R"({"apps":[{"exe":"spotify.exe","peak":"loud"}]})", false},
        {R"({"apps":[{"exe":"spotify.exe)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(app_list_playing(c.list, "Spotify.exe"), c.playing) << c.list;
}

}  // namespace
