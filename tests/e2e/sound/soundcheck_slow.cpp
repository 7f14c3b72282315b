// The sound check end to end: the production tray (quorvane --no-tray) sends
// to the Streaming-PC stand-in, which captures five seconds of what it
// received; the page's pause stops the real sender, the clip plays on the
// simulated speakers byte for byte as the stand-in served it, and sending
// starts again by itself.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/sim/control.h"
#include "platform/system/clock.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;
namespace sim = qvplat::sim;

const std::string page = "5c0ffee05c0ffee05c0ffee05c0ffee0";
const std::string clip = page.substr(0, 16);
const std::string page_body = "{\"page\":\"" + page + "\"}";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int port_of(const std::string& test) {
    if (test == "PausePlayAndSendingStartsAgain") return 9131;
    if (test == "NotPlayedWithinTwentySecondsEndsAndSendingStartsAgain") return 9132;
    return 9133;
}

class SoundcheckE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Speakers that play four times faster than real time.
        sim::Json doc = sim::to_json(qvtest::SenderWorld::default_machine());
        doc["audio"]["render"] =
            sim::Json::array({{{"id", "spk"}, {"name", "Speakers"}, {"default", true}, {"render_speed", 4}}});
        ASSERT_EQ(sim::write_machine_document(world.sim_folder(), doc), qvplat::Err::ok);
        std::filesystem::create_directories(dir);
        media = world.paired_media(port, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}",
                                   {"--soundcheck", dir.string()}, {"--soundcheck", dir.string()});
        ASSERT_TRUE(media) << world.control_text();
        start_tray();
        const auto start = api("POST", "/api/start", "{\"synthetic\":1}");
        ASSERT_EQ(start.status, 200) << start.body;
        ASSERT_TRUE(wait_for([&] { return contains(world.read("sender-status.json"), "\"sending\":1"); }, 30000))
            << world.read("sender.log");
        ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text();
        // The stand-in reads the stream (past its first analysis).
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "media-tick"); }, 15000)) << media->text();
    }
    void TearDown() override {
        if (media) media->say("quit");
    }

    void start_tray() {
        tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
        ASSERT_TRUE(wait_for([&] { return !qvtest::tray_token(world.data()).empty(); })) << tray->text();
    }
    qvtest::ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
        return qvtest::tray_api(world.data(), method, path, body);
    }
    std::string state() { return api("GET", "/api/state").body; }
    // The clip's status as the page asks for it; each ask is noted with the
    // shared tick (ms) it went out and was answered at.
    std::string status() {
        const std::uint64_t sent = qvplat::tick_count_ms();
        std::string body = api("POST", "/api/edit/soundcheck/status", page_body).body;
        asked.push_back({sent, qvplat::tick_count_ms()});
        return body;
    }
    // For a failure message: the page's asks that took over a second to
    // answer, and the pauses of over a second between asks (a clip whose page
    // stops asking ends after 2.5 s).
    std::string page_trace() const {
        std::string t = "\npage asks (tick ms): " + std::to_string(asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (asked[i].answered - asked[i].sent > 1000)
                t += "\n  ask at " + std::to_string(asked[i].sent) + " answered after " +
                     std::to_string(asked[i].answered - asked[i].sent) + " ms";
            if (i > 0 && asked[i].sent - asked[i - 1].answered > 1000)
                t += "\n  no ask from " + std::to_string(asked[i - 1].answered) + " to " + std::to_string(asked[i].sent);
        }
        return t + "\n";
    }
    // Polls the clip's status as the page does until it holds want.
    std::string poll(const std::string& want, int seconds = 30, const std::string& or_else = "") {
        std::string got;
        wait_for([&] {
            got = status();
            if (contains(got, want) || (!or_else.empty() && contains(got, or_else))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return false;
        }, seconds * 1000);
        return got;
    }
    // Begins a sound check and pauses sending once the clip is here.
    void ready_and_paused() {
        // Each of the stand-in's answers must come within 950 ms; its lines
        // carry the tick each request was taken up at, so a failed capture
        // shows which answer was late.
        const auto begin = api("POST", "/api/edit/soundcheck/begin", page_body);
        ASSERT_EQ(begin.status, 200) << begin.body;
        const std::string ready = poll("\"state\":\"ready\"", 30, "\"state\":\"failed\"");
        ASSERT_TRUE(contains(ready, "{\"state\":\"ready\",\"track\":1,\"play\":false,\"stop\":true,")) << ready
            << page_trace() << world.control_text();
        const auto pause = api("POST", "/api/edit/soundcheck/pause", page_body);
        ASSERT_EQ(pause.status, 200) << pause.body;
        EXPECT_TRUE(contains(pause.body, "\"stop\":false")) << pause.body;
        // The page goes on asking for the clip's status while the Sender
        // winds down, however long a busy machine takes: a clip that its page
        // stops asking about ends after 2.5 s.
        std::string clip_state;
        ASSERT_TRUE(wait_for([&] {
            clip_state = status();
            return contains(state(), "\"sender_state\":\"gone\"");
        }, 10000)) << state();
        ASSERT_TRUE(contains(clip_state, "\"state\":\"ready\"")) << clip_state << page_trace() << world.control_text();
        EXPECT_TRUE(contains(world.read("soundcheck-paused.txt"), " ")) << world.read("soundcheck-paused.txt");
    }

    struct Ask {
        std::uint64_t sent, answered;
    };
    std::vector<Ask> asked;
    qvtest::SenderWorld world;
    // The cases run side by side: each has a media port of its own.
    const int port = port_of(::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::filesystem::path dir = world.root() / "soundcheck";
    std::unique_ptr<qvtest::Proc> media;
    std::unique_ptr<qvtest::Proc> tray;
};

TEST_F(SoundcheckE2E, PausePlayAndSendingStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(ready_and_paused());
    // The feed has been quiet at the stand-in for more than a second.
    const std::string allowed = poll("\"play\":true");
    ASSERT_TRUE(contains(allowed, "\"play\":true")) << allowed << page_trace() << world.control_text();
    // A lease answer late on a busy machine can refuse the moment; press again.
    qvtest::ApiAnswer play;
    for (int attempt = 0; attempt < 5 && play.status != 200; ++attempt) {
        play = api("POST", "/api/edit/soundcheck/play", page_body);
        if (play.status != 200) poll("\"play\":true", 10);
    }
    ASSERT_EQ(play.status, 200) << play.body;
    const std::string played = poll("\"state\":\"played\"");
    ASSERT_TRUE(contains(played, "\"state\":\"played\"")) << played;

    // What the speakers played is what the stand-in captured and served.
    const std::string served = slurp(dir / ("served-" + clip + ".pcm"));
    ASSERT_EQ(served.size(), 960000u);
    std::string sink;
    for (const sim::Json& e : sim::journal_read())
        if (e.value("kind", "") == "render") sink = slurp(e.value("file", ""));
    ASSERT_EQ(sink.size(), 44 + served.size());
    EXPECT_TRUE(sink.compare(44, served.size(), served) == 0);

    // Sending starts again by itself: a new Sender, sending.
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"spawn\":2"); }, 15000)) << state();
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"running\":1"); }, 30000)) << state();
    EXPECT_FALSE(contains(state(), "\"sound_paused\""));
}

TEST_F(SoundcheckE2E, NotPlayedWithinTwentySecondsEndsAndSendingStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(ready_and_paused());
    const std::string ended = poll("\"state\":\"ended\"", 40);
    ASSERT_TRUE(contains(ended, "\"state\":\"ended\"")) << ended;
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"spawn\":2"); }, 15000)) << state();
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"running\":1"); }, 30000)) << state();
}

TEST_F(SoundcheckE2E, NotAllowedKeepsSendingPausedAcrossATrayRestart) {
    ASSERT_NO_FATAL_FAILURE(ready_and_paused());
    world.control_say("soundcheck-not-allowed 1");
    const std::string ended = poll("\"state\":\"ended\"");
    ASSERT_TRUE(contains(ended, "\"state\":\"ended\"")) << ended;
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"sound_paused\":1"); }, 10000)) << state();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(contains(state(), "\"spawn\":1,")) << state();

    // A new tray finds the pause in its file.
    tray->kill();
    start_tray();
    EXPECT_TRUE(contains(state(), "\"sound_paused\":1")) << state();
    // Sending started by the user ends it.
    const auto start = api("POST", "/api/start", "{\"synthetic\":1}");
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_FALSE(contains(state(), "\"sound_paused\"")) << state();
}

}  // namespace
