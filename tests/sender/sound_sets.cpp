// The sender's sound sets: track titles and numbers as the output tags them,
// the values taken from the command line, the status members, and the sets
// started on the simulated machine for a sound-channels run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/sound_capture.h"
#include "platform/sim/control.h"
#include "audio/keep_off_watcher.h"
#include "sender/output.h"
#include "sender/sound_sets.h"
#include "sender/sound_status.h"

namespace {

using namespace qvsend;
namespace sim = qvplat::sim;

TEST(SoundSets, AppTitles) {
    // The extension is cut whatever its case, unless nothing would be left, as with ".exe". A name
    // that then equals a reserved one in any case gets " app" added, so the Chat.exe track cannot
    // be taken for the Chat channel. The whole name has to match: Chatter stays as it is.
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
    // The Game channel is expected to give no extra track. The others follow the applications in
    // the order given here, and the test tones come after them.
    s.roles.roles = {{u"Game", u"{g}"}, {u"Chat", u"{b}"}, {u"music", u"{m}"}, {u"Alerts", u"{a}"}};
    s.synthetic_apps = 2;
    s.exclude_as_track = true;
    const auto specs = sound_track_specs(s);
    struct Want {
        std::string title;
        int number;
    };
    // The channel "music" is not the exact name "Music": a plain track.
    const std::vector<Want> want = {{"Chat app", 1}, {"Chat", 3}, {"music", 1}, {"Alerts", 5}, {"Tone 1", 1}, {"Tone 2", 1}};
    // This has to stop the test on a mismatch, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(specs.size(), want.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_EQ(specs[i].title, want[i].title);
        EXPECT_EQ(sound_track_number(specs[i]), want[i].number) << specs[i].title;
        // The output plan numbers the same track the same way.
        qvsender::OutputTrack t{specs[i].title, nullptr, !specs[i].device.empty()};
        // Two functions work out the number separately, one from the track's spec and one from the
        // output's track, so a change to the numbering has to be made in both.
        EXPECT_EQ(qvsender::track_role(t, specs[i].music), want[i].number) << specs[i].title;
    }
    // With test tones in the list no Music track was made, although exclude_as_track was set.
    // Without them it is added as the last track.
    s.synthetic_apps = 0;
    const auto with_music = sound_track_specs(s);
    ASSERT_EQ(with_music.back().title, "Music");
    EXPECT_TRUE(with_music.back().music);
    EXPECT_EQ(sound_track_number(with_music.back()), 4);
}

TEST(SoundSets, KeepOffAndRolesFromTheCommandLine) {
    SenderSettings s;
    qvaudio::KeepOffState ko;
    // Settings without a keep-off choice leave the names empty and the generation at 0. Filling
    // them in and calling again brings the generation to 1, which stands for the choice made at
    // the start.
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
    // The name from the command line does not show up as the desktop's excluded name, which is a
    // value of its own.
    EXPECT_EQ(ko.desktop_exclude_name(), "");

    s.roles.in_use = true;
    s.roles.by_device = {{u"{abc-def}", u"Chat"}};
    qvaudio::SoundRoles roles;
    init_sound_roles(s, roles);
    EXPECT_TRUE(roles.sound_channels_mode);
    // The device id is found although its letters differ in case from the one in the settings.
    EXPECT_EQ(roles.endpoint_role_name("{ABC-DEF}"), "Chat");
}

TEST(SoundSets, StatusMembers) {
    qvaudio::SoundRoles roles;
    EXPECT_EQ(roles_missing_json(roles), "[]");
    // Names come out in the order they were set here, with the quote escaped so the text stays
    // valid JSON. Music is cleared again and so leaves the list.
    roles.set_role_missing("Chat", true);
    roles.set_role_missing("Al\"erts", true);
    roles.set_role_missing("Music", true);
    roles.set_role_missing("Music", false);
    EXPECT_EQ(roles_missing_json(roles), "[\"Chat\",\"Al\\\"erts\"]");

    qvaudio::KeepOffState ko;
    ko.session_id = "0123456789abcdef";
    ko.exclude_pid = 77;
    ko.exclude_state = 1;
    ko.exclude_ack_gen = 4;
    ko.music_ack_gen = 3;
    SenderState st;
    // This takes a copy at the moment of the call, so it has to be repeated before a status write
    // that should show newer values. The flag passed in becomes exclude_music.
    copy_keep_off_status(ko, true, st);
    EXPECT_EQ(st.exclude_session, "0123456789abcdef");
    EXPECT_EQ(st.exclude_pid, 77u);
    EXPECT_EQ(st.exclude_state, 1);
    EXPECT_EQ(st.exclude_ack_gen, 4u);
    EXPECT_EQ(st.music_ack_gen, 3u);
    EXPECT_TRUE(st.exclude_music);

    qvaudio::VoiceCheckResult r;
    r.verdict = 2;
    r.strong = true;
    r.lag_ms = 80;
    r.envelope_corr = 0.914;
    r.waveform_lag_ms = 118.4;
    // The correlation is stored in whole percent, 0.914 becoming 91. For the output lag, 118.4 ms
    // less 0.038 s, which is 38 ms, leaves 80.4 and so 80. That it equals lag_ms here comes from
    // the numbers chosen.
    copy_voice_check_status(r, 0.038, st);
    EXPECT_EQ(st.voice_dup, 2);
    EXPECT_EQ(st.voice_dup_lag_ms, 80);
    EXPECT_EQ(st.voice_dup_corr, 91);
    EXPECT_EQ(st.voice_dup_strong, 1);
    EXPECT_EQ(st.voice_dup_out_ms, 80);
    r.strong = false;
    copy_voice_check_status(r, 0.038, st);
    EXPECT_EQ(st.voice_dup_strong, 0);
    // Without a strong match there is no output lag to give, and -999 marks that. The second copy
    // has to overwrite the 80 left by the first.
    EXPECT_EQ(st.voice_dup_out_ms, -999);
}

// A machine with a game on the speakers and a chat program on a headset.
class SoundSetsOnMachine : public ::testing::Test {
protected:
    static constexpr const char* kA = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
    static constexpr const char* kB = "{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}";
    void SetUp() override {
        sim::Json doc = sim::to_json(sim::basic_machine());
        doc["processes"] = sim::Json::array({{{"pid", 5000001}, {"parent", 4}, {"path", "C:\\Games\\Demo.exe"}},
                                             {{"pid", 5000002}, {"parent", 4}, {"path", "C:\\Chat\\Chat.exe"}},
                                             {{"pid", 5000003}, {"parent", 4}, {"path", "C:\\Music\\Spotify.exe"}}});
        // Each program gets its own frequency, and Chat sits alone on the headset, so that a
        // capture of that device holds nothing of the game or the music.
        auto tone = [](double hz) { return sim::Json{{"kind", "sine"}, {"hz", hz}, {"dbfs", -12}}; };
        doc["audio"] = {{"render", sim::Json::array({{{"id", kA}, {"name", "Speakers"}, {"default", true}}, {{"id", kB}, {"name", "Headset"}}})},
                        {"sessions", sim::Json::array({{{"pid", 5000001}, {"endpoint", kA}, {"sound", tone(440)}},
                                                       {{"pid", 5000002}, {"endpoint", kB}, {"sound", tone(880)}},
                                                       {{"pid", 5000003}, {"endpoint", kA}, {"sound", tone(660)}}})}};
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
        env_ = qvaudio::default_capture_env();
        // The environment holds pointers to the fixture's own objects, so the tests can read and
        // change the very state the captures work with. The sound sets are locals of the tests and
        // are gone before these members are destroyed.
        env_.keep_off = &ko_;
        env_.roles = &roles_;
        env_.claims = &claims_;
        env_.backend.anticheat_holds = [] { return false; };
    }
    // Builds the sets without starting them. The roles are filled in first, and the anti-cheat
    // checks and print functions of both starter and refresher are replaced before a test starts
    // anything, so the outcome does not depend on the real check and the printed lines can be
    // compared.
    std::unique_ptr<SenderSound> make(const SenderSettings& s) {
        init_sound_roles(s, roles_);
        auto sound = make_sender_sound(s, sound_track_specs(s), {false, true, false, false}, &env_);
        sound->starter.anticheat_holds = [] { return false; };
        sound->refresher.anticheat_holds = [] { return false; };
        sound->starter.print = sound->refresher.print = [this](const std::string& l) { printed_.push_back(l); };
        return sound;
    }
    // A set opens its capture in the background, so its status is polled until it is no longer
    // "starting". After three seconds this returns without failing, and the caller's check of the
    // status then shows what went wrong.
    static void settle(qvaudio::AppSound& set) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (set.latest_status() == "starting" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    sim::TempMachine machine_;
    qvaudio::KeepOffState ko_;
    qvaudio::SoundRoles roles_;
    qvaudio::DeviceClaims claims_;
    // Declared after the three objects it points to and so destroyed before them. Keep that order
    // when adding members.
    qvaudio::CaptureEnv env_;
    std::vector<std::string> printed_;
};

// The game set captures the game's tree; a channel captures its device's
// loopback with one thread for process id 0.
TEST_F(SoundSetsOnMachine, ChannelsStartOnTheirDevices) {
    SenderSettings s;
    s.audio = "game";
    s.roles.in_use = true;
    // The channel is given twice: this list makes the track and the by_device map below finds the
    // role for a device. The id is the headset's, kB, written out because the settings take UTF-16
    // text.
    s.roles.roles = {{u"Chat", u"{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}"}};
    s.roles.by_device = {{u"{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}", u"Chat"}};
    auto sound = make(s);
    start_sender_sound(*sound, 5000001);
    ASSERT_EQ(sound->tracks.size(), 1u);
    EXPECT_EQ(sound_track_number(sound->specs[0]), 3);
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(sound->game->pids(), std::vector<std::uint32_t>{5000001});
    // The whole list is compared, so the start of the game set must not print a line here.
    EXPECT_EQ(printed_, std::vector<std::string>{"audio channel Chat: a playback device's loopback\n"});
    // The process ids above are known as soon as the start returns, but the status texts below are
    // final only once the captures have opened.
    settle(*sound->game);
    settle(*sound->tracks[0]);
    EXPECT_EQ(sound->game->status_text(), "game-only (process loopback)");
    EXPECT_NE(sound->tracks[0]->status_text().find("Headset"), std::string::npos) << sound->tracks[0]->status_text();
    stop_sender_sound(*sound);
}

// The anti-cheat watcher reaches the application sets through its hooks.
TEST_F(SoundSetsOnMachine, AntiCheatHooksFollowAndStopApps) {
    SenderSettings s;
    // Absent.exe has no process on this machine. Its set still exists, with no process ids, and no
    // "capturing" line is printed for it.
    s.apps = {u"Chat.exe", u"Absent.exe"};
    auto sound = make(s);
    // The watcher keeps a pointer to this value, so it is declared first and outlives the watcher.
    std::atomic<std::uint32_t> game{5000001};
    qvcap::AntiCheatWatch w;
    w.game_pid = &game;
    hook_anticheat_watch(w, *sound);
    // Nothing was started before this, so it is the hook itself that finds Chat.exe and starts its
    // set.
    w.refresh_app_sound();
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{5000002});
    EXPECT_EQ(sound->tracks[1]->pids(), std::vector<std::uint32_t>{});
    EXPECT_EQ(printed_, std::vector<std::string>{"app Chat app: capturing\n"});
    // Stopping empties the set's process ids. The game set has hooks of its own and is started and
    // stopped separately below.
    w.stop_app_sounds();
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{});
    w.start_game_sound(5000001);
    EXPECT_EQ(sound->game->pids(), std::vector<std::uint32_t>{5000001});
    w.stop_game_sound();
    stop_sender_sound(*sound);
}

// Whole screen keeping the music program off, with a Music track: the
// tray's record arms both captures, which acknowledge its generation; a
// confirming record moves the acknowledgements without a restart.
TEST_F(SoundSetsOnMachine, KeepOffRecordArmsAndConfirms) {
    SenderSettings s;
    s.audio = "system";
    s.exclude_watch = true;
    s.exclude_as_track = true;
    s.exclude_session = "0123456789abcdef";
    // The keep-off state has to be filled before the sets start, since they work from it through
    // the capture environment. Only the session is given, no program name, so the start has
    // nothing to keep off yet.
    init_keep_off(s, ko_);
    auto sound = make(s);
    ASSERT_NE(sound->music, nullptr);
    sound->starter.whole_screen = true;
    start_sender_sound(*sound, 0);
    EXPECT_EQ(ko_.exclude_state, 3);  // watched, nothing kept off yet
    int restarts = 0;
    // The watcher is not run on a thread here: the test hands each record to round() itself, so
    // the count of restarts does not depend on timing.
    qvaudio::KeepOffWatcher w(ko_, true, 4242, [&] { ++restarts; restart_game_sound(*sound, 0); },
                              [this](const std::string& l) { printed_.push_back(l); });
    // A record is five lines: process id, program name, session id, generation and a last value
    // that stays 0 here. The session id equals the one in the settings.
    auto record = [](std::uint32_t gen) { return "5000003\nSpotify.exe\n0123456789abcdef\n" + std::to_string(gen) + "\n0\n"; };
    w.round(record(1));  // the Start's own record: already running
    EXPECT_EQ(restarts, 0);
    // A newer generation that names a program not yet kept off calls the restart once, and the
    // message says it was re-armed.
    w.round(record(2));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(printed_.back(), "keep off the stream: Spotify.exe (re-armed)\n");
    // The captures acknowledge from the background after the restart, so both numbers are waited
    // for, for three seconds at most. If one does not arrive, the checks below fail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((ko_.exclude_ack_gen != 2 || ko_.music_ack_gen != 2) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ko_.exclude_ack_gen, 2u);
    EXPECT_EQ(ko_.music_ack_gen, 2u);
    EXPECT_EQ(ko_.exclude_state, qvaudio::kKeptOff);
    EXPECT_EQ(sound->game->status_text(), "everything except Spotify.exe (process loopback)");
    EXPECT_EQ(sound->music->status_text(), "only Spotify.exe (process loopback, Music track)");
    // The program is the same and already kept off, so the round moves both numbers to 3 itself.
    // That is why no wait is needed before the checks.
    w.round(record(3));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(ko_.exclude_ack_gen, 3u);
    EXPECT_EQ(ko_.music_ack_gen, 3u);

    SenderState st;
    // Copied after the last round, so the text below shows generation 3.
    copy_keep_off_status(ko_, true, st);
    StatusSources src = StatusSources::real("inst");
    use_sound_status_sources(src, roles_);
    // Set after the sources were connected and still expected in the text: the missing roles are
    // read when the status is built, while the keep-off members come from the copy in st.
    roles_.set_role_missing("Chat", true);
    bool retry = false;
    const std::string text = build_status_text(st, 1.0, src, retry);
    // The members are searched as one run of text, so their order and the commas between them are
    // checked too.
    EXPECT_NE(text.find(",\"roles_missing\":[\"Chat\"],\"exclude_state\":1,\"exclude_pid\":5000003,"
                        "\"exclude_session\":\"0123456789abcdef\",\"exclude_ack_gen\":3,\"exclude_music\":1,"
                        "\"music_ack_gen\":3,\"desktop_mode\":\"exclude-music\",\"desktop_mixer\":\"\""),
              std::string::npos)
        << text;
    stop_sender_sound(*sound);
}

}  // namespace
