// The tray window in this process, driven through the simulated machine's
// inbox: one menu Start at a time, the Stop balloons from each reply, and the
// end of the session with a pending Stop (lock free, lock held).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "common/process/tray_shared.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/data_folder_fixture.h"
#include "tests/tray/test_pairing.h"
#include "tray/ui/tray_window.h"
#include "web/api_slots.h"

namespace {

using Json = qvplat::sim::Json;

// Rereads the whole journal on each call and keeps its order, so size() is a running count and
// back() is the newest entry. An entry without a "kind" reads as "" and matches none of the kinds
// asked for here.
std::vector<Json> of_kind(const char* kind) {
    std::vector<Json> out;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == kind) out.push_back(j);
    return out;
}

// Polls every 20 ms and returns at the first success. The last call after the deadline catches a
// condition that came true during the final sleep. It can only show that something happens, so the
// tests that expect nothing join the menu threads or sleep first.
bool wait_for(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Runs the real window on its own thread inside the test process. That is why the tests can set
// tray_flags(), fill api_slots() and hold tray_main_lock() directly, and why values shared with
// the slots must stand up to a second thread.
class TrayWindowTest : public qvtest::DataFolderTest {
protected:
    qvplat::sim::TempMachine machine;
    qvtest::TempDir roaming{"qv-roaming"};
    qvtest::EnvGuard env;
    std::thread ui;

    void SetUp() override {
        DataFolderTest::SetUp();
        // The folder variable and the saved pairing must be in place before the thread starts, or
        // the window could come up with the settings of the real account.
        env.set("APPDATA", roaming.path.string());
        qvtest::save_test_pairing();
        ui = std::thread([] {
            qv::TrayWindowOptions o;
            o.background = true;
            qv::run_tray_window(o);
        });
        // A click sent before the window exists would have no receiver, so no test body starts
        // until the handle is nonzero.
        ASSERT_TRUE(wait_for([] { return qv::tray_window() != 0; }));
    }
    void TearDown() override {
        // The order matters: the window thread ends first so it can start no more menu work, then
        // the running menu threads are joined, and only then are the slots they may still be
        // calling replaced by empty ones.
        qv::post_to_tray_window(qv::msg_tray_quit);
        if (ui.joinable()) ui.join();
        qv::join_menu_threads();
        qvweb::api_slots() = qvweb::ApiSlots{};
        DataFolderTest::TearDown();
    }
    static void click_menu(const std::string& choice) {
        // The command finds its window by process id, here this process's own. A failed ASSERT
        // leaves only this helper, not the calling test, which goes on to its next wait.
        ASSERT_EQ(qvplat::sim::run_gui_command(
                      {"click", "--pid", std::to_string(qvplat::current_process_id()), "right", choice}),
                  0);
    }
};

TEST_F(TrayWindowTest, ASecondStartWhileTheFirstRunsDoesNothing) {
    std::atomic<int> calls{0};
    std::promise<void> release;
    // Keeps the first Start busy for as long as the test wants. A second Start that got through
    // would wait on the same shared future, but only after ++calls, so it would be counted at
    // once.
    std::shared_future<void> released = release.get_future().share();
    qvweb::api_slots().start = [&](const qvweb::ApiRequest&) {
        ++calls;
        released.wait();
        qvweb::ApiReply r;
        r.body = "{\"ok\":1}";
        return r;
    };
    click_menu("Start sending");
    // Ensures the first Start is inside the slot before the second click is sent. Without this
    // wait the two clicks might not overlap.
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
    click_menu("Start sending");
    ASSERT_TRUE(wait_for([] { return of_kind("menu").size() == 2; }));
    // The window took the second choice while the first Start still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    release.set_value();
    // The second count after the join catches a Start that was queued behind the first instead of
    // dropped.
    qv::join_menu_threads();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(of_kind("balloon").empty()) << "a Start answered 200 shows nothing";
}

TEST_F(TrayWindowTest, TheStopBalloonFollowsTheReply) {
    qv::tray_flags().stop_pending = true;   // offers "Stop feed (not saved yet: choose it again)"
    struct Case {
        int status;
        std::string body;
        bool raise;
        std::string title;   // "" : no balloon
        std::string text_part;
    };
    // The pending replies differ in one field: with "stop_gen_saved":0 the balloon names the file
    // that could not be saved, without it the text speaks of other Windows sessions. Status 500
    // and a thrown exception must give the same balloon, and a reply with no pending mark gives
    // none.
    const std::vector<Case> cases = {
        {200, "{\"ok\":1,\"stop_durable\":\"pending\",\"stop_gen_saved\":0}", false, "Stop not saved yet",
         "sender-stop-gen.txt"},
        {200, "{\"ok\":1,\"stop_durable\":\"pending\"}", false, "Stop not saved yet", "other Windows sessions"},
        {500, "{\"error\":\"busy\"}", false, "Stop feed did not complete", "may still be running"},
        {200, "", true, "Stop feed did not complete", "may still be running"},
        {200, "{\"ok\":1,\"stop_gen\":2}", false, "", ""},
    };
    std::atomic<int> calls{0};
    const Case* current = nullptr;
    qvweb::api_slots().stop = [&](const qvweb::ApiRequest&) -> qvweb::ApiReply {
        ++calls;
        // An exception that left the menu thread would end the whole process, so this row also
        // shows that the caller catches it.
        if (current->raise) throw std::runtime_error("stop failed");
        qvweb::ApiReply r;
        r.status = current->status;
        r.body = current->body;
        return r;
    };
    for (const Case& c : cases) {
        // A plain pointer is enough because each passing case joins the menu threads before the
        // next one assigns it, so no slot call is still reading the old value.
        current = &c;
        // The journal grows over the whole loop, so each case compares against its own starting
        // count: the fourth case starts at 3 balloons and waits for 4.
        const std::size_t balloons = of_kind("balloon").size();
        const int before = calls.load();
        click_menu("Stop feed (not saved yet: choose it again)");
        ASSERT_TRUE(wait_for([&] { return calls.load() == before + 1; })) << c.body;
        if (c.title.empty()) {
            // The absence of a balloon can't be waited for. Once the menu threads have ended, the
            // reply has been handled and the count is final.
            qv::join_menu_threads();
            EXPECT_EQ(of_kind("balloon").size(), balloons) << c.body;
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return of_kind("balloon").size() == balloons + 1; })) << c.body;
        const Json b = of_kind("balloon").back();
        EXPECT_EQ(b["title"], c.title) << c.body;
        EXPECT_NE(b["text"].get<std::string>().find(c.text_part), std::string::npos) << c.body;
        EXPECT_EQ(b["icon"], "warning");
        qv::join_menu_threads();
    }
}

TEST_F(TrayWindowTest, SessionEndMakesAPendingStopDurableWhenTheLockIsFree) {
    qv::tray_flags().stop_pending = true;
    ASSERT_EQ(qvplat::sim::run_gui_command({"session-end", "--pid", std::to_string(qvplat::current_process_id())}), 0);
    // The file is checked right after the flag clears, without a wait of its own, so the window
    // has to write the file before it clears the flag.
    EXPECT_TRUE(wait_for([] { return !qv::tray_flags().stop_pending.load(); }));
    EXPECT_TRUE(std::filesystem::exists(at("sender-stop-gen.txt")));
}

TEST_F(TrayWindowTest, SessionEndWithTheLockHeldLeavesTheStopPendingWithoutWaiting) {
    qv::tray_flags().stop_pending = true;
    {
        // The test thread holds the lock over both commands. A window that blocked on it at
        // session end could not open the menu, and the wait for the "menu" entry would time out.
        std::lock_guard held(qv::tray_main_lock());
        ASSERT_EQ(qvplat::sim::run_gui_command({"session-end", "--pid", std::to_string(qvplat::current_process_id())}),
                  0);
        click_menu("");   // a menu after it: the window is not stuck on the lock
        ASSERT_TRUE(wait_for([] { return of_kind("menu").size() == 1; }));
        EXPECT_TRUE(qv::tray_flags().stop_pending.load());
    }
    EXPECT_FALSE(std::filesystem::exists(at("sender-stop-gen.txt")));
}

}  // namespace

namespace {

TEST_F(TrayWindowTest, WithoutTheWebServerALeftClickTogglesTheCardAndABalloonClickShowsIt) {
    const std::string pid = std::to_string(qvplat::current_process_id());
    // Paint entries are left out because they would upset the exact counts awaited below.
    auto events = [] {
        std::vector<std::string> out;
        for (const auto& j : of_kind("window"))
            if (j["event"] != "paint") out.push_back(j["event"]);
        return out;
    };
    ASSERT_EQ(qvplat::sim::run_gui_command({"click", "--pid", pid, "left"}), 0);
    // The first click makes three entries (create, show, foreground), the second adds hide, and
    // the balloon click adds a bare show: the card is reused, not created again.
    ASSERT_TRUE(wait_for([&] { return events().size() == 3; }));
    ASSERT_EQ(qvplat::sim::run_gui_command({"click", "--pid", pid, "left"}), 0);
    ASSERT_TRUE(wait_for([&] { return events().size() == 4; }));
    ASSERT_EQ(qvplat::sim::run_gui_command({"balloon-click", "--pid", pid}), 0);
    ASSERT_TRUE(wait_for([&] { return events().size() == 5; }));
    EXPECT_EQ(events(), (std::vector<std::string>{"create", "show", "foreground", "hide", "show"}));
    // A shown card is painted whole: one paint entry with the card's size.
    ASSERT_TRUE(wait_for([] {
        for (const auto& j : of_kind("window"))
            if (j["event"] == "paint") return true;
        return false;
    }));
    for (const auto& j : of_kind("window"))
        if (j["event"] == "paint") {
            EXPECT_EQ(j["width"], 520);
            EXPECT_EQ(j["height"], 180);
            EXPECT_EQ(j["hash"].get<std::string>().size(), 16u);
        }
}

}  // namespace
