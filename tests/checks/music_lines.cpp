/*
 * Feeds music check results as JSON to the code that words them and compares the user's sentences
 * exactly. A result passes through in steps: the selection gives the source sentence or an error,
 * each track's finding gives a line, equal lines are merged, and lines about the recording follow.
 * Most tests go through evaluated(), which runs all of it on a new report; the selection and the
 * single track lines are also tested directly. Since whole texts are compared, a change of wording
 * has to be made here too.
 */
#include "checks/music_lines.h"

#include <gtest/gtest.h>

namespace {

using namespace qvchecks;

qv::JsonValue J(const char* text) { return qv::json_parse(text); }

// The marks go in before the evaluation, because the recording lines are worded by them.
MusicCheckReport evaluated(const char* music, std::uint32_t marks = 0) {
    MusicCheckReport r;
    r.used_marks = marks;
    evaluate_music_result(J(music), r);
    return r;
}

// The return value is the error and r.source the success text, so at most one of them is filled.
// An empty reason reads as picked automatically, and an unknown one is shown as it came. The count
// of other sources is the candidates less the selected one: 3 listed gives 2, and none listed
// gives 0, not -1. A candidate without a name appears as ''. A selection that isn't an object
// gives neither text.
TEST(MusicLines, SourceSentence) {
    struct Case {
        const char* music;
        const char* source;
        const char* error;
    } cases[] = {
        {R"({"selection":{"status":"selected","selected_name":"Spotify","selected_reason":"","source_pc":"Streaming PC"}})",
         "Checked 'Spotify' (picked automatically) on your Streaming PC.", ""},
        {R"({"selection":{"status":"selected","selected_name":"Music","selected_reason":"app_capture","source_pc":"Gaming PC",
             "ambiguous":true,"candidates":[{"name":"Music"},{"name":"Spotify"},{"name":"Radio"}]}})",
         "Checked 'Music' (music app capture). Other music sources: 2.", ""},
        // Ambiguous with no candidate listed counts no other source.
        {R"({"selection":{"status":"selected","selected_name":"M","selected_reason":"odd_word","ambiguous":1}})",
         "Checked 'M' (odd_word). Other music sources: 0.", ""},
        {R"({"selection":{"status":"chosen_source_unavailable"}})", "",
         "Your saved music source isn't in the current scene on your Streaming PC. Show it in the scene, then try again."},
        {R"({"selection":{"status":"several","candidates":[{"name":"Spotify"},{"name":"Music"},{"x":1}]}})", "",
         "Several music sources found: 'Spotify', 'Music', ''. Pick one. Choosing here comes in a later build; for now "
         "show only one of them in the current scene."},
        {R"({"selection":{"status":"none"}})", "",
         "No music source was found on your Streaming PC. Show your music in the current scene (a source with "
         "\"music\" or \"Spotify\" in its name, or an Application Audio Capture of your music app), then try again."},
        {R"({"selection":"selected"})", "", ""},
    };
    for (const Case& c : cases) {
        MusicCheckReport r;
        EXPECT_EQ(music_source_selection(J(c.music), r), c.error) << c.music;
        EXPECT_EQ(r.source, c.source) << c.music;
    }
    EXPECT_EQ(music_source_how("source_name"), "name match");
    EXPECT_EQ(music_source_how("chosen_source"), "your saved choice");
    EXPECT_EQ(music_source_how("quorvane_music"), "Quorvane Music track from your Gaming PC");
    // An empty list gives an empty string, with no stray quotes or commas.
    EXPECT_EQ(quoted_list({}), "");
}

TEST(MusicLines, TrackLines) {
    const std::string P = "OBS > Edit > Advanced Audio Properties";
    // One reading for each role: stream (2), VOD (3, also protected), protected only (4) and
    // neither (5). The role picks both wording and severity, so the same finding is tried with
    // several of them: doubled is bad on a protected track but only a warning on the stream.
    MusicTrackReading live{2, true, false, false, false, "Spotify"};
    MusicTrackReading vod{3, false, true, true, false, "Spotify"};
    MusicTrackReading prot{4, false, true, false, false, "Spotify"};
    MusicTrackReading plain{5, false, false, false, false, "Spotify"};
    struct Case {
        const char* finding;
        MusicTrackReading r;
        CheckLine line;
    } cases[] = {
        {"heard", live, {"ok", "Your stream hears your music (track 2).", ""}},
        {"heard", plain, {"info", "Your music is on track 5.", ""}},
        {"music_on_protected", vod,
         {"bad", "Your music is on the VOD track (track 3). Twitch will mute or flag your VODs.",
          "Fix: turn off track 3 on 'Spotify' in " + P + "."}},
        {"music_on_protected", prot,
         {"bad", "Your music is on track 4, which should stay music-free.", "Fix: turn off track 4 on 'Spotify' in " + P + "."}},
        {"clean", vod, {"ok", "Your VOD is music-free.", ""}},
        {"clean", prot, {"ok", "Track 4 is music-free.", ""}},
        {"missing", live, {"bad", "Your music isn't reaching your stream (track 2).", "Fix: turn on track 2 for 'Spotify' in " + P + "."}},
        {"missing", vod, {"bad", "Your music isn't reaching your VOD track (track 3).", "Fix: turn on track 3 for 'Spotify' in " + P + "."}},
        {"doubled", prot,
         {"bad", "Another source also carries your music to track 4 (often Desktop Audio).",
          "Fix: in " + P + ", turn off track 4 on that other source, and on 'Spotify' if it is ticked there."}},
        {"doubled", live,
         {"warn", "Another source also carries your music to your stream (track 2) (often Desktop Audio).",
          "Fix: in " + P + ", turn off track 2 on that other source, or mute it."}},
        {"muted", plain,
         {"warn", "'Spotify' is muted or at zero in OBS, so nothing could be checked.",
          "Fix: unmute it in the OBS Audio Mixer and turn it up, then run the check again."}},
        {"monitor_only", plain,
         {"bad", "'Spotify' is set to Monitor Only, so viewers never hear it.",
          "Fix: in " + P + ", set Audio Monitoring to \"Monitor and Output\"."}},
        {"monitoring_loop", live,
         {"warn", "Your music comes back into your stream (track 2) through Desktop Audio because OBS monitors it.",
          "Fix: set OBS > Settings > Audio > Monitoring Device to a different output, or turn off monitoring for 'Spotify'."}},
        {"silent_capture", plain,
         {"warn", "We heard nothing from 'Spotify' while your music was playing.",
          "Fix: check that 'Spotify' captures your music app or device, then run the check again."}},
        {"fallback", plain, {"warn", "The check paused because your Gaming PC's audio capture changed.", "Run the check again."}},
        {"conflicting_layout", live,
         {"bad", "Your stream and your VOD use the same track (track 2), so the VOD can't stay music-free.",
          "Fix: in OBS > Settings > Output > Streaming, pick a different Twitch VOD Track."}},
        {"retry", plain,
         {"warn", "Not enough music to decide for track 5.",
          "Fix: play music when asked, pause it when asked, then run the check again."}},
        {"unverified", plain, {"info", "Track 5 wasn't measured in this build (Preview).", ""}},
        {"sparkly", prot,
         {"info", "Track 4: this version doesn't know the result \"sparkly\" yet.", "Update Quorvane on your Gaming PC to read it."}},
        {"", prot, {"info", "Track 4: this version doesn't know the result \"\" yet.", "Update Quorvane on your Gaming PC to read it."}},
    };
    // The last two cases use a finding this version doesn't know, one of them empty. It is quoted
    // back in an info line with advice to update, so a newer sender can't make a track vanish from
    // the report.
    for (const Case& c : cases) EXPECT_EQ(music_track_line(c.finding, c.r), c.line) << c.finding << " " << c.r.track;
}

TEST(MusicLines, MergesEqualLinesAndMarksPending) {
    const char* suffix = " (Your recording's copy of this track isn't verified yet.)";
    // Five tracks give three lines. The lines for tracks 1 and 3 differ in their number and stay
    // apart; the three for track 4 are equal and become one. The second of them is pending, which
    // adds the suffix to the line already there, and the third must not add it again.
    MusicCheckReport r = evaluated(R"({"profile":{"vod_track":0},"tracks":[
        {"track":1,"protected":true,"finding":"clean"},{"track":3,"protected":true,"finding":"clean"},
        {"track":4,"finding":"heard"},{"track":4,"finding":"heard","recording_pending_mask":1},
        {"track":4,"finding":"heard","recording_pending_mask":1}]})");
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].head, "Track 1 is music-free.");
    EXPECT_EQ(r.lines[1].head, "Track 3 is music-free.");
    EXPECT_EQ(r.lines[2].head, std::string("Your music is on track 4.") + suffix);
    EXPECT_EQ(r.outcome, "done");

    // A pending first track carries the suffix from the start; an equal later one adds nothing.
    r = evaluated(R"({"profile":{"vod_track":2},"tracks":[{"track":2,"protected":true,"finding":"clean","recording_pending_mask":3},
                      {"track":2,"protected":true,"finding":"clean"}]})");
    // Here the pending track comes first and the plain one second, so the order of the two doesn't
    // change the merged line.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].head, std::string("Your VOD is music-free.") + suffix);

    // A track number written as 2.0 reads as 0; vod_track 0 never matches.
    r = evaluated(R"({"tracks":[{"track":2.0,"protected":true,"finding":"clean"}]})");
    // Only a number written as an integer is taken. With no profile at all the VOD track is 0 too,
    // yet the line doesn't call track 0 the VOD.
    EXPECT_EQ(r.lines[0].head, "Track 0 is music-free.");
}

// Without tracks there is still a line saying so, and it comes before the recording line. Later
// checks count on that place.
TEST(MusicLines, NoTracks) {
    MusicCheckReport r = evaluated(R"({"profile":{"rec":"same_as_stream"}})");
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], (CheckLine{"info", "No stream or VOD track could be checked.",
                                     "Check your OBS output settings, then try again."}));
    EXPECT_EQ(r.lines[1], (CheckLine{"info", "Your recording uses the same sound as your stream.", ""}));
}

TEST(MusicLines, RecordingVerdicts) {
    const std::string fix_f =
        "Fix (only if the recording should have no music): in OBS > Settings > Output, use Advanced mode and give the "
        "recording its own track.";
    // Pins the length of the sentence, so a change to its text has to change this number as well.
    EXPECT_EQ(fix_f.size(), 133u);
    // In the masks bit n - 1 stands for track n: music mask 2 is track 2, clean mask 4 is track 3.
    // Track 1 is also the live track, so it is explained as the stream's sound and not judged.
    const char* base = R"({"selection":{"selected_name":"Spotify"},"profile":{"rec":"tracks","live_track":1,"rec_tracks":[1,2,3]},
        "tracks":[{"track":1,"live":true,"finding":"heard"}],"rec_music_mask":2,"rec_clean_mask":4})";
    // 0b010 marks track 2 as one that should have no music, using the same bit order as the masks.
    // Music found there is therefore bad and not just a warning.
    MusicCheckReport r = evaluated(base, 0b010);
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[1], (CheckLine{"info", "Your recording's track 1 is your stream's sound, so it has music.", ""}));
    EXPECT_EQ(r.lines[2], (CheckLine{"bad", "Your music is on recording track 2, which should have no music.",
                                     "Fix: turn off track 2 on 'Spotify' in OBS > Edit > Advanced Audio Properties."}));
    EXPECT_EQ(r.lines[3], (CheckLine{"ok", "No music heard on recording track 3.", ""}));
    // The tracks the user can mark: those recorded, without the live one.
    EXPECT_EQ(r.rec_choices, (std::vector<std::int32_t>{2, 3}));

    // Track 3 is now marked as well, so its clean result is stated as music-free and not merely as
    // no music heard.
    r = evaluated(base, 0b110);
    EXPECT_EQ(r.lines[3], (CheckLine{"ok", "Recording track 3 is music-free.", ""}));
    // With no marks the same music on track 2 drops to a warning, and its fix is offered only on a
    // condition.
    r = evaluated(base, 0);
    EXPECT_EQ(r.lines[2], (CheckLine{"warn", "Your music is on recording track 2.",
                                     "Fix (only if that track should have no music): turn off track 2 on 'Spotify' in "
                                     "OBS > Edit > Advanced Audio Properties."}));

    // When the live track is the only one recorded, one sentence covers the whole recording. In
    // the third case 0, 7, 2.0 and -3 are dropped as track numbers and only 3 remains; neither
    // mask has its bit, so it couldn't be checked. In the fourth the clean mask is absent, which
    // means the other tracks weren't measured, even though music mask 8 names track 4. Without a
    // rec entry the recording is left out altogether.
    struct Case {
        const char* music;
        std::vector<CheckLine> rec_lines;  // after the track lines
        std::vector<std::int32_t> choices;
    } cases[] = {
        {R"({"profile":{"rec":"tracks","live_track":2,"rec_tracks":[2]},"tracks":[{"track":2,"live":true,"finding":"doubled"}]})",
         {{"warn", "Your recording uses the same sound as your stream, so it has music.", fix_f}}, {}},
        {R"({"profile":{"rec":"unverified","rec_tracks":[3]},"rec_music_mask":0,"rec_clean_mask":0})",
         {{"info", "Your recording settings couldn't be read, so your recording wasn't checked.", ""}}, {}},
        {R"({"profile":{"rec":"tracks","live_track":1,"rec_tracks":[0,7,2.0,3,-3]},"rec_music_mask":0,"rec_clean_mask":0})",
         {{"info", "Recording track 3 couldn't be checked.", "Talk or let game sound play when asked, then run the check again."}},
         {3}},
        {R"({"profile":{"rec":"tracks","live_track":1,"rec_tracks":[1,4,5]},"rec_music_mask":8})",
         {{"info", "Your recording's other tracks weren't checked.",
           "Update Quorvane on your Streaming PC to check your recording's other tracks."}},
         {4, 5}},
        {R"({"profile":{"live_track":1,"rec_tracks":[2]},"rec_music_mask":2,"rec_clean_mask":0})", {}, {}},
    };
    for (const Case& c : cases) {
        MusicCheckReport m = evaluated(c.music);
        // Guards the begin() + 1 below, which would be invalid on an empty list. The line skipped
        // there is the track line, or the one saying that no track could be checked.
        ASSERT_GE(m.lines.size(), 1u);
        std::vector<CheckLine> rec(m.lines.begin() + 1, m.lines.end());
        EXPECT_EQ(rec, c.rec_lines) << c.music;
        EXPECT_EQ(m.rec_choices, c.choices) << c.music;
    }
}

// Code 16 has two texts, chosen by the second argument, and 15 has its own. A code without a text
// falls back to a general sentence that carries the number, as 42 and 1 do.
TEST(MusicLines, CodeTexts) {
    EXPECT_EQ(music_check_code_text(16, true), "Update Quorvane on your Streaming PC to run Music check (Preview).");
    EXPECT_EQ(music_check_code_text(16, false), "The check got out of step. Run it again.");
    EXPECT_EQ(music_check_code_text(42, false), "The check stopped (code 42). Try again.");
    EXPECT_EQ(music_check_code_text(1, false), "The check stopped (code 1). Try again.");
    EXPECT_EQ(music_check_code_text(15, false), "Check cancelled.");
}

}  // namespace
