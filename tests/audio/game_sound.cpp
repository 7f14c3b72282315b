// Starting the game sound by mode and following application programs, on
// the simulated machine's process table with captures that hear nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/game_sound.h"
#include "platform/sim/control.h"
#include "tests/audio/support/fake_sound.h"

namespace {

namespace sim = qvplat::sim;
using namespace qvaudio;

// Captures that hear nothing: every wait times out.
std::unique_ptr<qvplat::SoundCapture> quiet() { return std::make_unique<qvtest::IdleCapture>(false, 0); }

// The ids form the cases the tests need. kLauncher starts kGame, kGame starts kChildA and kChildB
// under its own file name, and kOther runs that same Demo.exe outside the tree. kCrashParent and
// kRelaunched are a parent and child that share a name.
constexpr std::uint32_t kLauncher = 5000010, kGame = 5000020, kChildA = 5000021, kChildB = 5000022, kOther = 5000030,
                        kCrashParent = 5000040, kRelaunched = 5000041, kChat = 5000050;

// Members are destroyed in reverse order, so the starter and both sound sets go before env_ and
// the states they point to. Keep the pointed-to members above their users when adding fields.
class GameSound : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Json doc = sim::to_json(sim::basic_machine());
        auto proc = [](std::uint32_t pid, std::uint32_t parent, const char* path) {
            return sim::Json{{"pid", pid}, {"parent", parent}, {"path", path}};
        };
        doc["processes"] = sim::Json::array({proc(kLauncher, 4, "C:\\L\\Launcher.exe"), proc(kGame, kLauncher, "C:\\G\\Demo.exe"),
                                             proc(kChildA, kGame, "C:\\G\\Demo.exe"), proc(kChildB, kGame, "C:\\G\\Demo.exe"),
                                             proc(kOther, 4, "C:\\G\\Demo.exe"), proc(kCrashParent, 4, "C:\\R\\Again.exe"),
                                             proc(kRelaunched, kCrashParent, "C:\\R\\Again.exe"), proc(kChat, 4, "C:\\C\\Chat.exe")});
        // A fatal failure in SetUp skips the test body, so no test runs against a process table
        // that was not written.
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
        // Opening succeeds for whatever pid is asked, so the tests depend on which pids and which
        // source are chosen, not on real sound.
        env_.backend.open_process = [](std::uint32_t, qvplat::ProcessLoopback, std::unique_ptr<qvplat::SoundCapture>& out) {
            out = quiet();
            return qvplat::hr_ok;
        };
        env_.backend.open_playback_endpoint = [](const std::string&, std::unique_ptr<qvplat::SoundCapture>& out, std::string& name) {
            name = "Speakers";
            out = quiet();
            return true;
        };
        env_.backend.default_playback_endpoint_id = [](std::string& id) {
            id = "{d}";
            return true;
        };
        env_.backend.anticheat_holds = [] { return false; };
        // The clock stands at 1.0 and sleeps return at once, so code that waits through these
        // hooks sees no time pass and does not slow a test.
        env_.backend.now = [] { return 1.0; };
        env_.backend.sleep_ms = [](int) {};
        env_.keep_off = &keep_off_;
        env_.roles = &roles_;
        env_.claims = &claims_;
        starter_.game_set = &game_;
        starter_.music_set = &music_;
        starter_.keep_off = &keep_off_;
        // The anticheat_holds and print hooks are set after this call, so the defaults it fills in
        // cannot replace them.
        use_platform_defaults(starter_);
        // The flag is read at each call, so a test can flip anticheat_ after SetUp. The hook in
        // env_.backend is separate and keeps answering false.
        starter_.anticheat_holds = [this] { return anticheat_; };
        starter_.print = [this](const std::string& s) { printed_.push_back(s); };
    }

    sim::TempMachine machine_;
    KeepOffState keep_off_;
    SoundRoles roles_;
    DeviceClaims claims_;
    CaptureEnv env_;
    AppSound game_{"Game", &env_};
    AppSound music_{"Music", &env_};
    GameSoundStarter starter_;
    bool anticheat_ = false;
    std::vector<std::string> printed_;
};

using qvtest::eventually;

TEST_F(GameSound, GameFamilyByMode) {
    struct Case {
        std::uint32_t game;
        std::vector<std::uint32_t> pids;
        std::vector<std::string> printed;
    };
    // Four Demo.exe processes run, yet the line says 2: it counts the captured roots, kGame and
    // kOther, and not the two children. A single root prints no line.
    const std::vector<Case> cases = {
        // Children of the game come with its tree; the unrelated copy is added.
        {kGame, {kGame, kOther}, {"game sound from 2 processes of Demo.exe\n"}},
        // A same-named parent holds the game in its tree: not captured twice.
        {kRelaunched, {kRelaunched}, {}},
    };
    for (const auto& c : cases) {
        printed_.clear();
        start_game_sound(starter_, c.game);
        EXPECT_EQ(game_.pids(), c.pids);
        EXPECT_EQ(printed_, c.printed);
    }
    // The status is polled because it may arrive after start_game_sound has returned; the pids
    // above are already in place on return.
    EXPECT_TRUE(eventually([&] { return game_.latest_status() == "game-only (process loopback)"; }));

    // With whole_screen set, the unrelated kOther is no longer added, although it still runs under
    // the same name.
    starter_.whole_screen = true;
    start_game_sound(starter_, kGame);
    EXPECT_EQ(game_.pids(), std::vector<std::uint32_t>{kGame});
}

TEST_F(GameSound, AntiCheatStopsTheGameSetInWindowCapture) {
    start_game_sound(starter_, kGame);
    // Both flags change after a successful start, so the refusal is tested against a game set that
    // has been started before.
    starter_.window_capture = true;
    anticheat_ = true;
    printed_.clear();
    start_game_sound(starter_, kGame);
    EXPECT_EQ(printed_, std::vector<std::string>{"game sound not started: an anti-cheat service is running (or can't be checked)\n"});
    // Window capture and the anti-cheat flag are both still set here, so the refusal above belongs
    // to the mode that was in use and does not carry over to desktop mode.
    starter_.mode = "desktop";
    start_game_sound(starter_, kGame);
    EXPECT_TRUE(eventually([&] { return game_.latest_status() == "desktop minus sender (process loopback)"; }));
}

TEST_F(GameSound, SystemModeKeepsAProgramOffAndFeedsTheMusicTrack) {
    starter_.mode = "system";
    {
        // The name is a string and is written under the lock; exclude_pid is set without it.
        std::lock_guard<std::mutex> hold(keep_off_.keep_off_lock);
        keep_off_.app_name = "Spotify.exe";
    }
    // This pid belongs to Chat.exe in the process table, while the statuses below say Spotify.exe:
    // the text takes its name from app_name, not from the process.
    keep_off_.exclude_pid = kChat;
    start_game_sound(starter_, kGame);
    EXPECT_TRUE(eventually([&] { return game_.latest_status() == "everything except Spotify.exe (process loopback)"; }));
    EXPECT_TRUE(eventually([&] { return music_.latest_status() == "only Spotify.exe (process loopback, Music track)"; }));
    // The Music set lists a single 0 and not kChat, even though its status names the program that
    // is kept off.
    EXPECT_EQ(music_.pids(), std::vector<std::uint32_t>{0});

    // app_name stays filled while the pid drops to 0, as when the named program is not running.
    // The game set then falls back to the output device.
    keep_off_.exclude_pid = 0;
    start_game_sound(starter_, kGame);
    EXPECT_EQ(keep_off_.exclude_state.load(), 3);  // a program is named but not kept off
    EXPECT_TRUE(eventually([&] { return game_.latest_status() == "system sound (output device loopback)"; }));
    EXPECT_EQ(music_.status_text(), "only Spotify.exe (process loopback, Music track)");  // stopped, text kept
}

TEST_F(GameSound, AppSetsFollowTheirPrograms) {
    AppSound launcher("Launcher", &env_), chat("Chat app", &env_), gone("Gone", &env_);
    launcher.program = "Launcher.exe";
    // Lower case on purpose: the table holds Chat.exe, and the match must ignore case.
    chat.program = "chat.exe";
    gone.program = "Gone.exe";
    AppRefresher r;
    r.apps = {&launcher, &chat, &gone};
    r.game_pid = kGame;
    r.anticheat_holds = [] { return false; };
    r.print = [this](const std::string& s) { printed_.push_back(s); };
    refresh_app_sound(r);
    // Gone.exe has no process and gets no line, so a program that is absent from the start is not
    // reported.
    EXPECT_EQ(printed_, (std::vector<std::string>{"app Launcher started the game: its sound would include the game, so it is NOT sent\n",
                                                  "app Chat app: capturing\n"}));
    EXPECT_EQ(chat.pids(), std::vector<std::uint32_t>{kChat});
    EXPECT_TRUE(launcher.launched_game);
    // Launcher.exe is running, but its set was held back, and the status reads the same as for an
    // absent program.
    EXPECT_EQ(launcher.status_text(), "not running");

    // Nothing changed: no restart, no line; the launcher is not reported again.
    printed_.clear();
    refresh_app_sound(r);
    EXPECT_TRUE(printed_.empty());

    // Ending the process is the change that the next refresh must notice: it reports the loss once
    // and empties the set's pid list.
    ASSERT_EQ(sim::end_process(kChat), qvplat::Err::ok);
    refresh_app_sound(r);
    EXPECT_EQ(printed_, std::vector<std::string>{"app Chat app: not running\n"});
    EXPECT_TRUE(chat.pids().empty());
}

}  // namespace
