// The production tray (quorvane --no-tray) starting the real sender through
// its local API: the sender, paired with the Streaming-PC stand-in, becomes
// alive and streams; Stop ends it in about a second, for good.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::get;
using qvtest::wait_for;

std::string field(const std::string& json, const std::string& key) {
    const std::string head = "\"" + key + "\":\"";
    const auto at = json.find(head);
    if (at == std::string::npos) return {};
    return json.substr(at + head.size(), json.find('"', at + head.size()) - at - head.size());
}

TEST(TrayRealSender, StartStreamsToThePairedPeerAndStopEndsTheSenderForGood) {
    qvtest::SenderWorld world;
    auto media = world.paired_media(9121, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}");
    ASSERT_TRUE(media);
    auto tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    const auto data = world.data();
    ASSERT_TRUE(wait_for([&] { return !qvtest::tray_token(data).empty(); })) << tray->text();
    auto state = [&] { return qvtest::tray_api(data, "GET", "/api/state").body; };

    const auto start = qvtest::tray_api(data, "POST", "/api/start", "{\"synthetic\":1}");
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_TRUE(contains(start.body, "{\"ok\":1,\"spawn\":1,\"stop_gen\":0,")) << start.body;

    // Alive: its lease and a fresh status file, then the stream at the stand-in.
    ASSERT_TRUE(wait_for([&] { return contains(state(), "\"sender_state\":\"alive\""); }, 30000))
        << state() << tray->text() << world.read("sender.log");
    ASSERT_TRUE(wait_for([&] { return contains(world.read("sender-status.json"), "\"sending\":1"); }, 30000))
        << world.read("sender-status.json") << world.read("sender.log");
    const std::string status = world.read("sender-status.json");
    const int pid = qvtest::pid_of_instance(field(status, "inst"));
    ASSERT_GT(pid, 0) << status;
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text() << world.read("sender.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const long long gen_before = std::atoll(world.read("sender-stop-gen.txt").c_str());
    const auto stop = qvtest::tray_api(data, "POST", "/api/stop", "{\"op\":\"real-1\"}");
    ASSERT_EQ(stop.status, 200) << stop.body;
    EXPECT_TRUE(contains(stop.body, "{\"ok\":1,\"stop_gen\":1,")) << stop.body;
    EXPECT_FALSE(contains(stop.body, "\"forced\"")) << stop.body;
    ASSERT_TRUE(wait_for([&] { return !qvtest::TrayWorld::pid_alive(pid); }, 30000));
    // The sender obeyed the stop event itself and wound down: a forced end
    // would be in the answer and would leave no closing line.
    EXPECT_TRUE(wait_for([&] { return contains(world.read("sender.log"), "qv_sender: stopped\n"); }, 30000))
        << world.read("sender.log");
    EXPECT_GT(std::atoll(world.read("sender-stop-gen.txt").c_str()), gen_before);
    EXPECT_EQ(world.read("resume-stop.txt"), "stopped\n");

    // The stand-in saw the stream end with frames in order.
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0100", 20)) << media->text();
    const auto video = qvtest::peer_summary(media->text(), 1, "0x0100");
    // Two seconds of sending; a machine busy with other tests may deliver far
    // fewer than 30 fps, so only ask that pictures arrived, in order.
    EXPECT_GT(video.frames, 0) << media->text();
    EXPECT_EQ(video.increasing, 1);
    EXPECT_NEAR(qvtest::peer_summary(media->text(), 1, "0x0101").tone, 440, 10);   // the synthetic test tone
    EXPECT_TRUE(contains(world.read("sender.log"), "to srt://127.0.0.1:9121\n")) << world.read("sender.log");

    // No restart after the Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::string after = state();
    EXPECT_TRUE(contains(after, "\"sender_state\":\"gone\"")) << after;
    EXPECT_TRUE(contains(after, "\"stop_acks\":[{\"op\":\"real-1\",\"gen\":1,\"target\":1,\"state\":\"done\"}]"))
        << after;
    EXPECT_FALSE(media->wait_for("connected 2", 1)) << media->text();
    const std::string log = world.read("tray-start.log");
    EXPECT_TRUE(contains(log, "ok (spawn 1)")) << log;
    EXPECT_FALSE(contains(log, "spawn 2")) << log;
    media->say("quit");
}

}  // namespace
