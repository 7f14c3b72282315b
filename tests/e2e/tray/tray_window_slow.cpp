// The tray you can see, driven as a user would through the simulated
// machine: its icon, its right-click menu, balloons, the status window and
// Quit, with the fake sender behind it.
#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/sim/gui_commands.h"
#include "tests/e2e/tray_support.h"
#include "tests/tray/test_pairing.h"

namespace {

using qvtest::contains;
using qvtest::get;
using qvtest::wait_for;
using Json = qvplat::sim::Json;

// Journal entries of one kind written by one process.
std::vector<Json> entries(const char* kind, int pid) {
    // Keeps the journal's order, so back() is the newest entry. Entries without a kind or pid get
    // the defaults "" and 0 and are skipped instead of throwing.
    std::vector<Json> out;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == kind && j.value("pid", 0) == pid) out.push_back(j);
    return out;
}

// Entries without an icon object leave the name as it was, so the result is the last icon that was
// named, or "" if there has been none.
std::string last_icon(int pid) {
    std::string name;
    for (const auto& j : entries("tray_icon", pid))
        if (j.contains("icon") && j["icon"].is_object()) name = j["icon"].value("name", "");
    return name;
}

// The first word in what is the mouse button, and a menu item's text may follow. No result from
// the command becomes -1, so the callers' comparison with 0 fails.
int click(int pid, const std::vector<std::string>& what) {
    std::vector<std::string> args = {"click", "--pid", std::to_string(pid)};
    args.insert(args.end(), what.begin(), what.end());
    return qvplat::sim::run_gui_command(args).value_or(-1);
}

TEST(TrayWindow, MenuStartWithoutAPairingIsRefusedWithABalloonAndTheCard) {
    qvtest::TrayWorld w;
    auto& tray = w.start_tray({"--background"});
    const int pid = tray.pid();
    ASSERT_TRUE(wait_for([&] { return !entries("tray_icon", pid).empty(); }));
    // Read again after the wait, which guarantees at least one entry and makes first[0] valid.
    const auto first = entries("tray_icon", pid);
    EXPECT_EQ(first[0]["op"], "add");
    ASSERT_TRUE(wait_for([&] { return last_icon(pid) == "TRAY_UNKNOWN"; })) << w.output(0);
    EXPECT_TRUE(entries("window", pid).size() == 1u) << "created, not shown (--background)";

    // No pairing was saved in this test's data folder, so the Start has to be refused.
    ASSERT_EQ(click(pid, {"right", "Start sending"}), 0);
    ASSERT_TRUE(wait_for([&] { return !entries("balloon", pid).empty(); })) << w.output(0);
    const Json b = entries("balloon", pid).back();
    EXPECT_EQ(b["title"], "Quorvane did not start sending");
    EXPECT_EQ(b["text"], "Link your Streaming PC first, then press Start sending.");
    EXPECT_EQ(b["sound"], false);
    EXPECT_TRUE(contains(get(w.data() / "tray-start.log"), "start (tray menu): refused, not linked"));
    // The application comes up: its address in the default browser while no
    // browser is registered for the application window.
    EXPECT_TRUE(wait_for([&] { return !entries("open_url", pid).empty(); }));
    // The single right-click must have produced exactly one menu. The chosen field holds the
    // picked item's number, and is 0 when the menu closes without a choice.
    const auto menus = entries("menu", pid);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["chosen"], 10);
    EXPECT_EQ(menus[0]["items"][0]["text"], "THIS PC → Nothing is leaving this PC");
    EXPECT_EQ(w.spawns(), 0);
    EXPECT_TRUE(tray.running());
}

TEST(TrayWindow, StatusCardStandsInWhenTheApplicationWindowCannotOpen) {
    qvplat::fault::set("open_url.fail");  // inherited by the tray
    qvtest::TrayWorld w;
    auto& tray = w.start_tray();
    const int pid = tray.pid();
    // Searches all window entries, because the show need not be the latest one.
    EXPECT_TRUE(wait_for([&] {
        for (const auto& j : entries("window", pid))
            if (j["event"] == "show") return true;
        return false;
    })) << w.output(0);
    // The address was tried first: the journal holds the attempt even though the fault made it
    // fail.
    EXPECT_FALSE(entries("open_url", pid).empty());
    // The window's close button: hidden, the icon stays.
    ASSERT_EQ(qvplat::sim::run_gui_command({"close-gui", "--pid", std::to_string(pid)}), 0);
    EXPECT_TRUE(wait_for([&] { return entries("window", pid).back()["event"] == "hide"; }));
    EXPECT_TRUE(tray.running());
    // The fault was set in the test process itself, so it is cleared for tests that run there
    // later.
    qvplat::fault::clear_all();
}

TEST(TrayWindow, MenuStartSendsTheIconFollowsAndQuitEndsInOrder) {
    qvtest::TrayWorld w;
    // Comes after w, which points LOCALAPPDATA and HOME at the test's own folder, and before the
    // tray starts.
    qvtest::save_test_pairing();
    auto& tray = w.start_tray({"--background"});
    const int pid = tray.pid();
    ASSERT_TRUE(wait_for([&] { return last_icon(pid) == "TRAY_UNKNOWN"; })) << w.output(0);
    const auto icons = entries("tray_icon", pid);
    EXPECT_EQ(icons.back()["tooltip"],
              "THIS PC → Nothing is leaving this PC\nSTREAMING PC → Can't tell if you're live (not paired yet)");

    ASSERT_EQ(click(pid, {"right", "Start sending"}), 0);
    // Unlike the refused Start without a pairing, this one reaches the fake, which logs its
    // arguments.
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 1; })) << w.output(0);
    EXPECT_TRUE(wait_for([&] { return contains(get(w.data() / "tray-start.log"), "ok (spawn 1)"); }));
    // The fake sender reports sending without colour words: the plain sending icon.
    ASSERT_TRUE(wait_for([&] { return last_icon(pid) == "TRAY_SENDING"; })) << w.output(0);

    // The next menu offers Stop and no Start.
    ASSERT_EQ(click(pid, {"right"}), 0);
    // The first menu entry belongs to the click on Start sending, so the second is the one just
    // opened.
    ASSERT_TRUE(wait_for([&] { return entries("menu", pid).size() == 2; }));
    const Json menu = entries("menu", pid).back();
    EXPECT_EQ(menu["chosen"], 0);
    // The whole menu is searched, so the test does not depend on where the items stand.
    bool stop = false, start = false;
    for (const auto& i : menu["items"]) {
        stop = stop || i.value("text", "") == "Stop feed to Streaming PC (viewers see Be Right Back)";
        start = start || i.value("text", "") == "Start sending";
    }
    EXPECT_TRUE(stop);
    EXPECT_FALSE(start);

    ASSERT_EQ(click(pid, {"right", "Quit"}), 0);
    // Quit also has a sender to end, so the tray gets up to 20 s. The checks below need its final
    // journal entries and files, and so must follow its exit.
    ASSERT_TRUE(tray.wait(20000));
    EXPECT_EQ(tray.exit_code(), 0u);
    // Removing the icon has to be the last thing the tray does with it, as a later update would
    // leave another op here.
    EXPECT_EQ(entries("tray_icon", pid).back()["op"], "delete");
    EXPECT_TRUE(std::filesystem::exists(w.data() / "clean-exit-tray"));
    // Quitting the tray must end the sender too. World cleanup would kill it anyway, so it is
    // checked while w still exists.
    EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); }));
    // 0 means that no process holds a tray icon on the simulated machine any more.
    EXPECT_EQ(qvplat::sim::tray_icon_pid(), 0u);
}

}  // namespace
