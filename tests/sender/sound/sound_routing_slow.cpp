// Which sound reaches which sound set on the simulated machine: the game
// set, an application's set, a sound channel's device, and the keep-off
// captures armed by the tray's record. Each listens to real captures for
// about half a second.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/keep_off_watcher.h"
#include "audio/sound_capture.h"
#include "peer/media/tone_meter.h"
#include "platform/system/clock.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "sender/sound/sound_sets.h"
#include "sender/sound/sound_status.h"

namespace {

using namespace qvsend;
namespace sim = qvplat::sim;

// A machine with a game, a chat and a music program on the speakers and a
// voice program on a headset, each with its own tone.
class SoundSetsOnMachine : public ::testing::Test {
protected:
    static constexpr const char* kA = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
    static constexpr const char* kB = "{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}";
    void SetUp() override {
        sim::Json doc = sim::to_json(sim::basic_machine());
        doc["processes"] = sim::Json::array({{{"pid", 5000001}, {"parent", 4}, {"path", "C:\\Games\\Demo.exe"}},
                                             {{"pid", 5000002}, {"parent", 4}, {"path", "C:\\Chat\\Chat.exe"}},
                                             {{"pid", 5000003}, {"parent", 4}, {"path", "C:\\Music\\Spotify.exe"}},
                                             {{"pid", 5000004}, {"parent", 4}, {"path", "C:\\Voice\\Voice.exe"}}});
        auto tone = [](double hz) { return sim::Json{{"kind", "sine"}, {"hz", hz}, {"dbfs", -12}}; };
        doc["audio"] = {{"render", sim::Json::array({{{"id", kA}, {"name", "Speakers"}, {"default", true}}, {{"id", kB}, {"name", "Headset"}}})},
                        {"sessions", sim::Json::array({{{"pid", 5000001}, {"endpoint", kA}, {"sound", tone(440)}},
                                                       {{"pid", 5000002}, {"endpoint", kA}, {"sound", tone(880)}},
                                                       {{"pid", 5000004}, {"endpoint", kB}, {"sound", tone(1100)}},
                                                       {{"pid", 5000003}, {"endpoint", kA}, {"sound", tone(660)}}})}};
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
        env_ = qvaudio::default_capture_env();
        env_.keep_off = &ko_;
        env_.roles = &roles_;
        env_.claims = &claims_;
        env_.backend.anticheat_holds = [] { return false; };
    }
    std::unique_ptr<SenderSound> make(const SenderSettings& s) {
        init_sound_roles(s, roles_);
        auto sound = make_sender_sound(s, extra_sound_tracks(s), {false, true, false, false}, &env_);
        sound->starter.anticheat_holds = [] { return false; };
        sound->refresher.anticheat_holds = [] { return false; };
        sound->starter.print = sound->refresher.print = [this](const std::string& l) { printed_.push_back(l); };
        return sound;
    }
    // The game's sound with a "Chat" sound channel on the headset.
    static SenderSettings game_with_chat_channel() {
        SenderSettings s;
        s.audio = "game";
        s.roles.in_use = true;
        s.roles.roles = {{u"Chat", u"{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}"}};
        s.roles.by_device = {{u"{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}", u"Chat"}};
        return s;
    }
    // Polls `done` every 20 ms for up to `seconds`; its last answer.
    template <class F>
    static bool eventually(F done, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }
    static void settle(qvaudio::AppSound& set) {
        eventually([&] { return set.latest_status() != "starting"; }, 20);
    }

    // The tones a set's mix carries over 0.2 s of what it captured, left channel.
    // A capture thread a busy machine holds back may not have delivered that
    // stretch yet: then a later stretch is tried, for up to 20 s. A set that
    // stays silent is measured as silence once that time is up.
    static qvpeer::ToneMeter listen(qvaudio::AppSound& set) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            qvpeer::ToneMeter m({440, 660, 880, 1100});
            double t = static_cast<double>(qvplat::perf_counter()) / 1e7 - 0.4;
            std::vector<float> block(2 * 1024), left(1024);
            bool whole = true;
            for (int k = 0; k < 10; ++k, t += 1024.0 / 48000.0) {
                std::fill(block.begin(), block.end(), 0.0f);
                whole = set.mixer().mix(block.data(), 1024, t) == 1024 && whole;
                for (int i = 0; i < 1024; ++i) left[i] = block[2 * i];
                m.add(left.data(), left.size());
            }
            if (whole || std::chrono::steady_clock::now() >= until) return m;
        }
    }

    sim::TempMachine machine_;
    qvaudio::KeepOffState ko_;
    qvaudio::SoundRoles roles_;
    qvaudio::DeviceClaims claims_;
    qvaudio::CaptureEnv env_;
    std::vector<std::string> printed_;
};

// The game set captures the game's tree; a channel captures its device's
// loopback with one thread for process id 0.
TEST_F(SoundSetsOnMachine, ChannelsStartOnTheirDevices) {
    auto sound = make(game_with_chat_channel());
    start_sender_sound(*sound, 5000001);
    ASSERT_EQ(sound->tracks.size(), 1u);
    EXPECT_EQ(sound_track_number(sound->extra_tracks[0]), 3);
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(sound->game->pids(), std::vector<std::uint32_t>{5000001});
    EXPECT_EQ(printed_, std::vector<std::string>{"audio channel Chat: a playback device's loopback\n"});
    settle(*sound->game);
    settle(*sound->tracks[0]);
    EXPECT_EQ(sound->game->status_text(), "game-only (process loopback)");
    EXPECT_NE(sound->tracks[0]->status_text().find("Headset"), std::string::npos) << sound->tracks[0]->status_text();
    stop_sender_sound(*sound);
}

// A sound channel's device unplugged: the role is reported missing with the
// status text; plugged in again, the channel comes back on its own.
TEST_F(SoundSetsOnMachine, ChannelDeviceUnpluggedAndBack) {
    auto sound = make(game_with_chat_channel());
    start_sender_sound(*sound, 5000001);
    auto wait_for = [](auto done) { return eventually(done, 20); };
    settle(*sound->tracks[0]);
    EXPECT_NEAR(listen(*sound->tracks[0]).tone_db(3), -12.0, 0.5);
    ASSERT_EQ(sim::set_endpoint_state(kB, "unplugged"), qvplat::Err::ok);
    EXPECT_TRUE(wait_for([&] { return roles_missing_json(roles_) == "[\"Chat\"]"; })) << roles_missing_json(roles_);
    EXPECT_EQ(sound->tracks[0]->status_text(), "that playback device isn't there (unplugged or renamed?)");
    ASSERT_EQ(sim::set_endpoint_state(kB, "active"), qvplat::Err::ok);
    EXPECT_TRUE(wait_for([&] { return roles_missing_json(roles_) == "[]"; })) << roles_missing_json(roles_);
    EXPECT_TRUE(wait_for([&] { return sound->tracks[0]->status_text().find("Headset") != std::string::npos; }))
        << sound->tracks[0]->status_text();
    stop_sender_sound(*sound);
}

// The anti-cheat watcher reaches the application sets through its hooks.
TEST_F(SoundSetsOnMachine, AntiCheatHooksFollowAndStopApps) {
    SenderSettings s;
    s.apps = {u"Chat.exe", u"Absent.exe"};
    auto sound = make(s);
    std::atomic<std::uint32_t> game{5000001};
    qvcap::AntiCheatWatch w;
    w.game_pid = &game;
    hook_anticheat_watch(w, *sound);
    w.refresh_app_sound();
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{5000002});
    EXPECT_EQ(sound->tracks[1]->pids(), std::vector<std::uint32_t>{});
    EXPECT_EQ(printed_, std::vector<std::string>{"app Chat app: capturing\n"});
    w.stop_app_sounds();
    EXPECT_EQ(sound->tracks[0]->pids(), std::vector<std::uint32_t>{});
    w.refresh_app_sound();
    w.start_game_sound(5000001);
    EXPECT_EQ(sound->game->pids(), std::vector<std::uint32_t>{5000001});
    // The game's set hears only the game, the chat program's set only the chat.
    const auto game_mix = listen(*sound->game), chat = listen(*sound->tracks[0]);
    EXPECT_NEAR(game_mix.tone_db(0), -12.0, 0.5);
    EXPECT_LT(game_mix.tone_db(2), -60.0);
    EXPECT_LT(chat.tone_db(0), -60.0);
    EXPECT_NEAR(chat.tone_db(2), -12.0, 0.5);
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
    init_keep_off(s, ko_);
    auto sound = make(s);
    ASSERT_NE(sound->music, nullptr);
    sound->starter.whole_screen = true;
    start_sender_sound(*sound, 0);
    EXPECT_EQ(ko_.exclude_state, 3);  // watched, nothing kept off yet
    int restarts = 0;
    qvaudio::KeepOffWatcher w(ko_, true, 4242, [&] { ++restarts; restart_game_sound(*sound, 0); },
                              [this](const std::string& l) { printed_.push_back(l); });
    auto record = [](std::uint32_t gen) { return "5000003\nSpotify.exe\n0123456789abcdef\n" + std::to_string(gen) + "\n0\n"; };
    w.round(record(1));  // the Start's own record: already running
    EXPECT_EQ(restarts, 0);
    w.round(record(2));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(printed_.back(), "keep off the stream: Spotify.exe (re-armed)\n");
    eventually([&] { return ko_.exclude_ack_gen == 2 && ko_.music_ack_gen == 2; }, 20);
    EXPECT_EQ(ko_.exclude_ack_gen, 2u);
    EXPECT_EQ(ko_.music_ack_gen, 2u);
    EXPECT_EQ(ko_.exclude_state, qvaudio::kKeptOff);
    EXPECT_EQ(sound->game->status_text(), "everything except Spotify.exe (process loopback)");
    EXPECT_EQ(sound->music->status_text(), "only Spotify.exe (process loopback, Music track)");
    // The main mix has the game and the chat but not the music; the Music
    // track has nothing else.
    const auto main_mix = listen(*sound->game), music = listen(*sound->music);
    EXPECT_NEAR(main_mix.tone_db(0), -12.0, 0.5);
    EXPECT_LT(main_mix.tone_db(1), -60.0);
    EXPECT_NEAR(main_mix.tone_db(2), -12.0, 0.5);
    EXPECT_LT(music.tone_db(0), -60.0);
    EXPECT_NEAR(music.tone_db(1), -12.0, 0.5);
    EXPECT_LT(music.tone_db(2), -60.0);
    w.round(record(3));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(ko_.exclude_ack_gen, 3u);
    EXPECT_EQ(ko_.music_ack_gen, 3u);

    SenderState st;
    const std::atomic<bool> music_set{true};
    StatusSources src = StatusSources::real("inst");
    use_sound_status_sources(src, roles_, ko_, music_set);
    roles_.set_role_missing("Chat", true);
    bool retry = false;
    const std::string text = build_status_text(st, 1.0, src, retry);
    EXPECT_NE(text.find(",\"roles_missing\":[\"Chat\"],\"exclude_state\":1,\"exclude_pid\":5000003,"
                        "\"exclude_session\":\"0123456789abcdef\",\"exclude_ack_gen\":3,\"exclude_music\":1,"
                        "\"music_ack_gen\":3,\"desktop_mode\":\"exclude-music\",\"desktop_mixer\":\"\""),
              std::string::npos)
        << text;
    stop_sender_sound(*sound);
}

}  // namespace
