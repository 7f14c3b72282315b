// The sender's sound sets: track titles and numbers as the output tags them,
// the values taken from the command line and the status members.
#include <gtest/gtest.h>

#include <atomic>

#include "sender/media/output.h"
#include "sender/sound/sound_sets.h"
#include "audio/voice_check_report.h"
#include "sender/sound/sound_status.h"

namespace {

using namespace qvsend;

TEST(SoundSets, AppTitles) {
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"Chat.exe", "Chat app"},   {u"CAMERA.exe", "CAMERA app"}, {u"Aux.exe", "Aux app"},
        {u"Chatter.exe", "Chatter"}, {u"music.EXE", "music app"},   {u"a.exe", "a"},
        {u".exe", ".exe"},           {u"Game", "Game app"},         {u"Spotify.exe", "Spotify"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(app_title_for(in), want);
}

TEST(SoundSets, TrackListAndNumbers) {
    SenderSettings s;
    s.apps = {u"Chat.exe"};
    s.roles.roles = {{u"Game", u"{g}"}, {u"Chat", u"{b}"}, {u"music", u"{m}"}, {u"Alerts", u"{a}"}};
    s.synthetic_apps = 2;
    s.exclude_as_track = true;
    const auto extra_tracks = extra_sound_tracks(s);
    struct Want {
        std::string title;
        int number;
    };
    // The channel "music" is not the exact name "Music": a plain track.
    const std::vector<Want> want = {{"Chat app", 1}, {"Chat", 3}, {"music", 1}, {"Alerts", 5}, {"Tone 1", 1}, {"Tone 2", 1}};
    ASSERT_EQ(extra_tracks.size(), want.size());
    for (std::size_t i = 0; i < extra_tracks.size(); ++i) {
        EXPECT_EQ(extra_tracks[i].title, want[i].title);
        EXPECT_EQ(sound_track_number(extra_tracks[i]), want[i].number) << extra_tracks[i].title;
        // The output plan numbers the same track the same way.
        qvsender::OutputTrack t{extra_tracks[i].title, nullptr, !extra_tracks[i].device.empty()};
        EXPECT_EQ(qvsender::track_role(t, extra_tracks[i].music), want[i].number) << extra_tracks[i].title;
    }
    s.synthetic_apps = 0;
    const auto with_music = extra_sound_tracks(s);
    ASSERT_EQ(with_music.back().title, "Music");
    EXPECT_TRUE(with_music.back().music);
    EXPECT_EQ(sound_track_number(with_music.back()), 4);
}

TEST(SoundSets, KeepOffAndRolesFromTheCommandLine) {
    SenderSettings s;
    qvaudio::KeepOffState ko;
    init_keep_off(s, ko);
    EXPECT_EQ(ko.exclude_app_name(), "");
    EXPECT_EQ(ko.exclude_session_id(), "");
    EXPECT_EQ(ko.generation, 0u);
    s.exclude_name = u"Spotify.exe";
    s.exclude_session = "0123456789abcdef";
    s.exclude_pid = 5000003;
    init_keep_off(s, ko);
    EXPECT_EQ(ko.exclude_app_name(), "Spotify.exe");
    EXPECT_EQ(ko.exclude_session_id(), "0123456789abcdef");
    EXPECT_EQ(ko.generation, 1u);
    EXPECT_EQ(ko.exclude_pid, 5000003u);
    EXPECT_EQ(ko.desktop_exclude_name(), "");

    s.roles.in_use = true;
    s.roles.by_device = {{u"{abc-def}", u"Chat"}};
    qvaudio::SoundRoles roles;
    init_sound_roles(s, roles);
    EXPECT_TRUE(roles.sound_channels_mode);
    EXPECT_EQ(roles.endpoint_role_name("{ABC-DEF}"), "Chat");
}

TEST(SoundSets, StatusMembers) {
    qvaudio::SoundRoles roles;
    EXPECT_EQ(roles_missing_json(roles), "[]");
    // The roles are listed in the fixed order, not in the order they failed;
    // a role that opened again and a name that is no role are left out.
    roles.set_role_missing("Music", true);
    roles.set_role_missing("Alerts", true);
    roles.set_role_missing("Al\"erts", true);
    roles.set_role_missing("Chat", true);
    roles.set_role_missing("Game", true);
    roles.set_role_missing("Chat", false);
    EXPECT_EQ(roles_missing_json(roles), "[\"Game\",\"Music\",\"Alerts\"]");

    // The keep-off members come from the sound capture at the moment of the
    // write: nothing has to copy them first (the start-up's waits write too).
    qvaudio::KeepOffState ko;
    ko.session_id = "0123456789abcdef";
    ko.exclude_pid = 77;
    ko.exclude_state = 1;
    ko.exclude_ack_gen = 4;
    ko.music_ack_gen = 3;
    SenderState st;
    std::atomic<bool> music_set{true};
    StatusSources src = StatusSources::real("inst");
    use_sound_status_sources(src, roles, ko, music_set);
    bool retry = false;
    const std::string members =
        ",\"roles_missing\":[\"Game\",\"Music\",\"Alerts\"],\"exclude_state\":1,\"exclude_pid\":77,"
        "\"exclude_session\":\"0123456789abcdef\",\"exclude_ack_gen\":4,\"exclude_music\":1,\"music_ack_gen\":3,";
    EXPECT_NE(build_status_text(st, 1.0, src, retry).find(members), std::string::npos) << build_status_text(st, 1.0, src, retry);
    ko.exclude_ack_gen = 5;
    ko.exclude_state = 4;
    {
        std::lock_guard<std::mutex> hold(ko.keep_off_lock);
        ko.session_id = "fedcba9876543210";
    }
    music_set = false;
    EXPECT_NE(build_status_text(st, 1.0, src, retry)
                  .find("\"exclude_state\":4,\"exclude_pid\":77,\"exclude_session\":\"fedcba9876543210\","
                        "\"exclude_ack_gen\":5,\"exclude_music\":0,"),
              std::string::npos);

    qvaudio::VoiceCheckResult r;
    r.verdict = 2;
    r.strong = true;
    r.lag_ms = 80;
    r.envelope_corr = 0.914;
    r.waveform_lag_ms = 118.4;
    copy_voice_check_status(r, 0.038, st);
    EXPECT_EQ(st.voice_dup, 2);
    EXPECT_EQ(st.voice_dup_lag_ms, 80);
    EXPECT_EQ(st.voice_dup_corr, 91);
    EXPECT_EQ(st.voice_dup_strong, 1);
    EXPECT_EQ(st.voice_dup_out_ms, 80);
    // The status file shows what the voice check's own report gives.
    st.mic_db = -30.0;
    EXPECT_NE(build_status_text(st, 1.0, src, retry).find(qvaudio::voice_check_status_fields(r, 0.038)), std::string::npos);
    r.strong = false;
    copy_voice_check_status(r, 0.038, st);
    EXPECT_EQ(st.voice_dup_strong, 0);
    EXPECT_EQ(st.voice_dup_out_ms, -999);
}

}  // namespace
