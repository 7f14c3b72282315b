// The production tray with its window, its menu and the real sender: a
// right-click Start streams to the paired Streaming-PC stand-in, whose status
// answer "live" turns the icon red and the tooltip says so; Quit stops
// the sender and removes the icon.
#include <gtest/gtest.h>

#include "common/json/json_fields.h"
#include "platform/sim/gui_commands.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;
using Json = qvplat::sim::Json;

// Walks the whole journal and overwrites the result at each match, so the newest entry of this
// process wins. With no match the result stays default-constructed, which is why icon_name tests
// is_object before it looks inside.
Json last_icon_entry(int pid) {
    Json last;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == "tray_icon" && j.value("pid", 0) == pid) last = j;
    return last;
}

// Gives an empty string for a missing entry or an icon that is not an object, so a poll made
// before the first icon simply compares unequal and goes on.
std::string icon_name(const Json& j) {
    return j.is_object() && j.contains("icon") && j["icon"].is_object() ? j["icon"].value("name", "") : "";
}

TEST(TrayRealWindow, MenuStartStreamsTheLiveAnswerTurnsTheIconRedAndQuitStopsTheSender) {
    qvtest::SenderWorld world;
    auto media =
        world.paired_media(9123, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"yes\",\"service\":\"Twitch\"}");
    ASSERT_TRUE(media);
    auto tray = world.sender({"--background"}, {{"QV_SIM_SESSION", "1"}});
    const int pid = static_cast<int>(tray->pid());
    ASSERT_TRUE(wait_for([&] { return icon_name(last_icon_entry(pid)) == "TRAY_UNKNOWN"; }, 20000)) << tray->text();

    ASSERT_EQ(qvplat::sim::run_gui_command({"click", "--pid", std::to_string(pid), "right", "Start sending"}), 0);
    ASSERT_TRUE(wait_for([&] { return contains(world.read("tray-start.log"), "ok (spawn 1)"); }, 30000))
        << world.read("tray-start.log") << tray->text();
    // The icon was seen as TRAY_UNKNOWN before the click, so this wait proves a change rather than
    // a starting state.
    ASSERT_TRUE(wait_for([&] { return icon_name(last_icon_entry(pid)) == "TRAY_LIVE"; }, 60000))
        << last_icon_entry(pid).dump() << world.read("sender-status.json") << world.read("sender.log");
    const Json live = last_icon_entry(pid);
    EXPECT_TRUE(contains(live.value("tooltip", ""), "LIVE on Twitch")) << live.dump();
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text();

    // Looked up while the sender still runs, so that after Quit the test can check that this same
    // process is gone.
    const int sender = qvtest::pid_of_instance(qv::json_field_str(world.read("sender-status.json"), "inst"));
    ASSERT_GT(sender, 0);
    ASSERT_EQ(qvplat::sim::run_gui_command({"click", "--pid", std::to_string(pid), "right", "Quit"}), 0);
    EXPECT_EQ(tray->wait_exit(30), 0) << tray->text();
    // The last entry must be the removal: an icon put back after it would fail here.
    EXPECT_EQ(last_icon_entry(pid).value("op", ""), "delete");
    EXPECT_TRUE(wait_for([&] { return !qvtest::TrayWorld::pid_alive(sender); }, 10000));
    EXPECT_TRUE(std::filesystem::exists(world.data() / "clean-exit-tray"));
}

}  // namespace
