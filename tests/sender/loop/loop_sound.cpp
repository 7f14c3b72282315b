// The main loop's game-sound check and the sound levels it publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "capture/anticheat_watcher.h"
#include "sender/loop/loop_sound.h"

namespace {

using namespace qvsend;

const char* const kWarning = "game-only sound could not start: sending SILENCE (never everything you hear); retrying every 5 s\n";

TEST(GameSoundCheck, Table) {
    struct Row {
        const char* status;
        std::uint32_t pid;
        int sound_ok_before;
        std::string line;
        int sound_ok_after;
        int restart_request;
    };
    const std::vector<Row> rows = {
        {"no sound capture for this app", 4242, 1, kWarning, 0, 1},  // first failure: warned, retried
        {"no sound capture for this app", 4242, 0, "", 0, 1},        // same episode: retried quietly
        {"no audio capture", 0, 1, kWarning, 0, 0},                  // no game process known: nothing to retry
        {"starting", 4242, 0, "", 0, 0},                             // a restart under way changes nothing
        {"starting", 4242, 1, "", 1, 0},
        {"game-only (process loopback)", 4242, 0, "", 1, 0},         // healthy again
        {"not running", 4242, 1, "", 1, 0},
    };
    for (const Row& r : rows) {
        std::atomic<int> sound_ok{r.sound_ok_before}, request{0};
        EXPECT_EQ(check_game_sound(r.status, r.pid, sound_ok, request), r.line) << r.status;
        EXPECT_EQ(sound_ok.load(), r.sound_ok_after) << r.status;
        EXPECT_EQ(request.load(), r.restart_request) << r.status;
    }
}

// The loop only asks; the anti-cheat watcher's next pass restarts the game
// sound for the game it knows, on its own thread.
TEST(GameSoundCheck, TheWatcherRestartsTheGameSound) {
    std::atomic<int> blocked{0}, reattach{0}, sound_ok{1};
    std::atomic<std::uint32_t> game_pid{4242};
    std::vector<std::uint32_t> restarted;
    qvcap::AntiCheatWatch w;
    w.blocked = &blocked;
    w.reattach = &reattach;
    w.game_pid = &game_pid;
    w.start_game_sound = [&](std::uint32_t pid) { restarted.push_back(pid); };

    EXPECT_EQ(check_game_sound("no sound capture for this app", game_pid.load(), sound_ok, reattach), kWarning);
    EXPECT_TRUE(restarted.empty());
    qvcap::anticheat_watch_pass(w);
    EXPECT_EQ(restarted, std::vector<std::uint32_t>{4242});
    qvcap::anticheat_watch_pass(w);  // one request, one restart
    EXPECT_EQ(restarted.size(), 1u);
}

TEST(LoopLevels, ChatAndMusicTracks) {
    struct Meter {
        std::string title;
        double sum;
        std::int64_t count;
    };
    SenderState st;
    // Two "Chat" tracks: the louder one counts; "Music" at 0.01 mean square is
    // -20 dB; a track titled "Chat app" is no Chat track.
    const std::vector<Meter> tracks = {{"Chat", 0.001, 1}, {"Chat app", 1.0, 1}, {"Chat", 0.1, 10}, {"Music", 0.02, 2}};
    publish_track_levels(tracks, st);
    EXPECT_NEAR(st.chat_db.load(), -20.0, 1e-9);
    EXPECT_NEAR(st.music_db.load(), -20.0, 1e-9);

    // A track that counted nothing is at -120; no such track at all: -999.
    publish_track_levels(std::vector<Meter>{{"Chat", 0.0, 0}, {"Tone 1", 0.5, 10}}, st);
    EXPECT_EQ(st.chat_db.load(), -120.0);
    EXPECT_EQ(st.music_db.load(), -999.0);
    // Silence that was counted is floored at -120 dB.
    EXPECT_NEAR(mean_level_db(0.0, 480), -120.0, 1e-9);
}

TEST(LoopLevels, GameLevelAndTakenLevel) {
    qvaudio::AutoLevel level;
    std::vector<float> frames(2 * 4800, 0.1f);  // 0.1 s at -20 dB
    level.process(frames.data(), 4800, 48000);
    SenderState st;
    publish_game_levels(level, st);
    EXPECT_FLOAT_EQ(st.game_db.load(), level.level_db);
    EXPECT_NEAR(st.game_lv_db.load(), -20.0, 1e-6);  // the mean power before the gain
    EXPECT_FLOAT_EQ(st.gain_db.load(), level.gain_db);
    // take_db reset the sums: nothing measured since gives -999 (not shown).
    publish_game_levels(level, st);
    EXPECT_EQ(st.game_lv_db.load(), -999.0);
    EXPECT_FLOAT_EQ(st.game_db.load(), level.level_db);
    // A quieter second: the taken level is that second's mean, while the
    // current level follows slowly.
    std::fill(frames.begin(), frames.end(), 0.01f);
    level.process(frames.data(), 4800, 48000);
    publish_game_levels(level, st);
    EXPECT_NEAR(st.game_lv_db.load(), -40.0, 1e-6);
    EXPECT_GT(st.game_db.load(), -25.0f);
    EXPECT_FLOAT_EQ(st.game_db.load(), level.level_db);
}

}  // namespace
