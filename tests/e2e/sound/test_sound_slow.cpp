// The test sound end to end: the production tray leaves its request for the
// real sender, the sender asks the Streaming-PC stand-in, and the state
// document follows what the stand-in answers: a cue plays the tone (playing,
// then heard), a reason refuses it (silent, with the reason), and while live
// the request is refused at once.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

class TestSoundE2E : public ::testing::Test {
protected:
    void SetUp() override {
        media = world.paired_media(9151, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}");
        ASSERT_TRUE(media) << world.control_text();
        // With its window: the tray's status lines keep the Streaming PC's state.
        tray = world.sender({"--background"}, {{"QV_SIM_SESSION", "1"}});
        ASSERT_TRUE(wait_for([&] { return !qvtest::tray_token(world.data()).empty(); })) << tray->text();
        const auto start = api("POST", "/api/start", "{\"synthetic\":1}");
        ASSERT_EQ(start.status, 200) << start.body;
        ASSERT_TRUE(wait_for([&] { return contains(state(), "\"running\":1"); }, 30000)) << state();
    }
    void TearDown() override {
        if (media) media->say("quit");
    }
    qvtest::ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
        return qvtest::tray_api(world.data(), method, path, body);
    }
    std::string state() { return api("GET", "/api/state").body; }
    // The stand-in's status answer from now on.
    void answer(const std::string& members, const std::string& live = "no") {
        std::ofstream(world.root() / "status.json")
            << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"" + live + "\"" + members + "}\n";
    }
    // Asks for the tone and waits until the sender has passed the request on.
    void request() {
        const std::size_t asked = count_asks();
        const auto r = api("POST", "/api/test-tone", "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "{\"ok\":1}");
        ASSERT_TRUE(wait_for([&] { return count_asks() > asked; }, 15000)) << world.control_text();
    }
    std::size_t count_asks() {
        const std::string t = world.control_text();
        std::size_t n = 0;
        for (std::size_t at = t.find("\"want_test\":"); at != std::string::npos; at = t.find("\"want_test\":", at + 1)) ++n;
        return n;
    }
    bool state_has(const std::string& part, int ms = 15000) {
        return wait_for([&] { return contains(state(), part); }, ms);
    }

    qvtest::SenderWorld world;
    std::unique_ptr<qvtest::Proc> media;
    std::unique_ptr<qvtest::Proc> tray;
};

TEST_F(TestSoundE2E, ACueIsHeardAReasonIsSilentAndLiveRefuses) {
    EXPECT_TRUE(contains(state(), ",\"tone_supported\":1,\"tone\":{\"state\":\"idle\"}")) << state();

    // The stand-in plays it: a cue, and the level it measured.
    ASSERT_NO_FATAL_FAILURE(request());
    answer(",\"cue\":7,\"test_db\":-20");
    EXPECT_TRUE(state_has("\"tone\":{\"state\":\"playing\",\"heard_db\":-20}")) << state();
    answer("");
    EXPECT_TRUE(state_has("\"tone\":{\"state\":\"heard\"}")) << state();

    // The stand-in gives its reason instead.
    ASSERT_NO_FATAL_FAILURE(request());
    answer(",\"test_why\":\"No <b>source</b> hears it.\"");
    EXPECT_TRUE(state_has("\"tone\":{\"state\":\"silent\",\"why\":\"No <b>source</b> hears it.\"}")) << state();

    // Live: refused before anything is asked.
    answer("", "yes");
    qvtest::ApiAnswer r;
    ASSERT_TRUE(wait_for([&] {
        r = api("POST", "/api/test-tone", "{}");
        return r.status == 409;
    }, 15000)) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"Off while you are live\"}");
}

}  // namespace
