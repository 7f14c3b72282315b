// The local meters' route: pauses, the probe's pacing and its command line,
// and how the cached answer is served.
#include "tray/sound/local_levels.h"

#include <gtest/gtest.h>

#include "keep_off_fixture.h"

namespace {

// These are globals because the probe starter is a plain function pointer, which can't capture the
// fixture.
std::vector<std::string> g_started;
bool g_start_fails = false;

// Only notes the program. The probe counts as running until the test calls finish_probe, which
// makes the moment of its answer a matter of test order and not of threads.
bool record_start(const std::string& program) {
    if (g_start_fails) return false;
    g_started.push_back(program);
    return true;
}

constexpr const char* kLevels =
    R"({"all_db":-6.0,"other_db":-12.0,"music_db":-120.0,"music_open":0,"all_ok":1,"virt_mixer":0})";

struct LocalLevels : qvtest::SoundTrayTest {
    void SetUp() override {
        SoundTrayTest::SetUp();
        // The base fixture has a live sender, which would pause the meters in every test.
        live = qv::Liveness::gone;
        g_started.clear();
        g_start_fails = false;
        // The cached answer and the probe's state outlive a test, so they are cleared before and
        // after each one.
        qv::reset_local_levels_for_test();
        qv::set_probe_starter_for_test(&record_start);
    }
    void TearDown() override {
        qv::set_probe_starter_for_test(nullptr);
        qv::reset_local_levels_for_test();
        SoundTrayTest::TearDown();
    }
    // Runs the probe the last request started.
    void finish_probe() {
        ASSERT_FALSE(g_started.empty());
        // Runs the probe to its end on the test's own thread, so its answer is already stored when
        // this returns.
        qv::local_level_probe(g_started.back());
    }
};

TEST_F(LocalLevels, FirstAnswerStartsThenLevels) {
    // The text before the opening brace and the line end after the closing one must not reach the
    // page.
    tool = std::string("noise before ") + kLevels + "\n";
    EXPECT_EQ(qv::local_levels_api(), R"({"state":"starting"})");
    ASSERT_EQ(g_started, std::vector<std::string>{"Spotify.exe"});
    EXPECT_TRUE(qv::local_level_probe_running());
    finish_probe();
    EXPECT_FALSE(qv::local_level_probe_running());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--local-levels", "Spotify.exe"}));
    now += 100;
    EXPECT_EQ(qv::local_levels_api(),
              R"({"music":"Spotify.exe","all_db":-6.0,"other_db":-12.0,"music_db":-120.0,"music_open":0,"all_ok":1,)"
              R"("virt_mixer":0})");
    EXPECT_EQ(g_started.size(), 1u);  // not 500 ms since the last finish
    now += 400;
    // 500 ms have now passed since the last finish, so this request starts the second probe. It
    // never finishes here, so the request 100 ms later finds it running and starts no third.
    qv::local_levels_api();
    now += 100;
    qv::local_levels_api();
    EXPECT_EQ(g_started.size(), 2u);  // one new probe for the two requests
}

TEST_F(LocalLevels, ProgramChoiceReachesTheToolAsOneArgument) {
    const struct {
        const char* chosen;
        const char* program;
        const char* music;
    } cases[] = {
        {"", "Spotify.exe", "Spotify.exe"},
        {"My Player.exe", "My Player.exe", "My Player.exe"},
        {"explorer.exe", "-", ""},
        {"bad\"name.exe", "-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        qv::reset_local_levels_for_test();
        g_started.clear();
        runs.clear();
        choose(c.chosen);
        tool = kLevels;
        qv::local_levels_api();
        finish_probe();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], (std::vector<std::string>{"--local-levels", c.program}));
        now += 1000;
        // Searching backwards from position 0 can only match at the start, so this checks the
        // beginning of the answer.
        EXPECT_EQ(qv::local_levels_api().rfind(std::string(R"({"music":")") + c.music + R"(","all_db":)", 0), 0u);
    }
}

TEST_F(LocalLevels, ToolAnswersServedOrDropped) {
    // A kept answer is served with the music name put in front of its own fields. A dropped one
    // leaves the cache empty, so the page goes on seeing "starting".
    const struct {
        std::string tool;
        std::string served;
    } cases[] = {
        {"{\"paused\":\"sending\"}\n", R"({"music":"Spotify.exe","paused":"sending"})"},
        {"{}", "{}"},  // shorter than 3 bytes: served as it is
        {"{\"a\":\"" + std::string(395, 'x') + "\"}", R"({"state":"starting"})"},  // 403 bytes: not kept
        {"the tool refused the name\n", R"({"state":"starting"})"},
        {"} backwards {", R"({"state":"starting"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        qv::reset_local_levels_for_test();
        g_started.clear();
        tool = c.tool;
        qv::local_levels_api();
        finish_probe();
        now += 1000;
        EXPECT_EQ(qv::local_levels_api(), c.served);
    }
    // The longest answer kept: 6 bytes before the 392 letters and 2 after them make 400.
    EXPECT_EQ(qv::level_answer_span("{\"a\":\"" + std::string(392, 'x') + "\"}").size(), 400u);
}

TEST_F(LocalLevels, PausesInOrderAndEmptyTheCache) {
    tool = kLevels;
    qv::local_levels_api();
    finish_probe();
    now += 1000;
    ASSERT_NE(qv::local_levels_api().find("all_db"), std::string::npos);
    // Several rows have more than one reason to pause, which fixes the order: a sender that isn't
    // known to be gone comes first, then anti-cheat, then a game, then held previews. An unknown
    // sender counts as sending.
    const struct {
        qv::Liveness live;
        bool inspect;
        bool game;
        bool previews;
        const char* answer;
    } cases[] = {
        {qv::Liveness::alive, false, true, true, R"({"paused":"sending"})"},
        {qv::Liveness::unknown, true, false, false, R"({"paused":"sending"})"},
        {qv::Liveness::gone, false, true, true, R"({"paused":"anticheat"})"},
        {qv::Liveness::gone, true, true, true, R"({"paused":"game"})"},
        {qv::Liveness::gone, true, false, true, R"({"paused":"sending"})"},
    };
    bool previews = false;
    qv::sound_env().previews_held = [&previews] { return previews; };
    // Counted only here because the request above came 1000 ms after the last finish and so
    // started a probe of its own.
    const std::size_t probes = g_started.size();
    for (const auto& c : cases) {
        live = c.live;
        inspect = c.inspect;
        game = c.game;
        previews = c.previews;
        EXPECT_EQ(qv::local_levels_api(), c.answer);
    }
    EXPECT_EQ(g_started.size(), probes);  // no probe while paused
    live = qv::Liveness::gone;
    previews = false;
    EXPECT_EQ(qv::local_levels_api(), R"({"state":"starting"})");  // the pause emptied the copy
}

// A failed start must clear the running flag, or later requests would wait for a probe that never
// finishes. The clock doesn't move between the two requests, so the 500 ms pause doesn't apply
// after a failed start.
TEST_F(LocalLevels, ProbeThatCannotStartIsTriedAgain) {
    g_start_fails = true;
    EXPECT_EQ(qv::local_levels_api(), R"({"state":"starting"})");
    EXPECT_FALSE(qv::local_level_probe_running());
    g_start_fails = false;
    qv::local_levels_api();
    EXPECT_EQ(g_started.size(), 1u);
}

}  // namespace
