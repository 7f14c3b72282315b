/*
 * Checks how the local web page gets its own browser window: the size worked out from the work
 * area, the arguments the browser receives, the page key cut out of what is recorded, and the
 * raising of a window that already exists. The first tests call plain functions with tables of
 * input. The others run on a simulated machine that a fixture sets up together with a UI address
 * containing a key, which has to be set before open_ui_window is called. They judge the outcome by
 * the machine's journal, its window list and, for the launch, a real child process.
 */
#include "web/app_window.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/files/data_folder.h"
#include "platform/appwin/app_window.h"
#include "platform/system/registry.h"
#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using qvplat::ScreenRect;

// Polls every 20 ms for at most 20 seconds, on the steady clock so that a change of the wall clock
// cannot shorten or stretch the wait.
bool wait_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
}

TEST(AppWindow, SizeFollowsTheWorkArea) {
    struct Case {
        std::optional<ScreenRect> area;
        qvweb::UiWindowSize want;
    };
    // The wanted sizes fit the area less 48 in each direction, held between 420x480 and 1116x760.
    // For 1366x728 the width 1318 is cut to 1116 and the height becomes 680; for 800x500 the width
    // is 752 and the height 452 is lifted to 480.
    const Case cases[] = {
        {ScreenRect{0, 0, 1366, 728}, {1116, 680}},
        {ScreenRect{0, 0, 800, 500}, {752, 480}},
        {ScreenRect{0, 0, 1164, 808}, {1116, 760}},
        {ScreenRect{0, 0, 1163, 807}, {1115, 759}},
        {ScreenRect{0, 0, 400, 400}, {420, 480}},
        {ScreenRect{0, 0, 48, 48}, {1116, 760}},  // too small to be real: the default
        {ScreenRect{0, 0, 3840, 2100}, {1116, 760}},
        {std::nullopt, {1116, 760}},
    };
    for (const Case& c : cases) {
        const qvweb::UiWindowSize got = qvweb::ui_window_size(c.area);
        EXPECT_EQ(got, c.want) << (c.area ? c.area->width() : -1) << "x" << (c.area ? c.area->height() : -1)
                               << " gave " << got.width << "x" << got.height;
    }
}

TEST(AppWindow, BrowserArguments) {
    EXPECT_EQ(qvweb::app_window_args("http://127.0.0.1:5/play.html?k=ab", {1116, 760}, "/d/Quorvane"),
              (std::vector<std::string>{"--app=http://127.0.0.1:5/play.html?k=ab", "--window-size=1116,760",
                                        "--user-data-dir=/d/Quorvane/edge-ui"}));
}

TEST(AppWindow, PageKeyIsRedacted) {
    // Only a query item named exactly k loses its value, and only up to the next &, so kk and sk
    // stay as they are. An empty value is replaced as well.
    const std::pair<std::string, std::string> cases[] = {
        {"--app=http://127.0.0.1:9/play.html?k=0123abcd", "--app=http://127.0.0.1:9/play.html?k=<redacted>"},
        {"http://h/p?a=1&k=xyz&b=2", "http://h/p?a=1&k=<redacted>&b=2"},
        {"http://h/p?kk=1&sk=2", "http://h/p?kk=1&sk=2"},
        {"k=plain", "k=plain"},  // not a query item
        {"http://h/p?k=", "http://h/p?k=<redacted>"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(qvplat::redact_page_key(in), want) << in;
}

// The members are destroyed in reverse order, so the simulated machine and the environment guard
// are gone before the temporary directory they were pointed at.
struct AppWindowMachine : ::testing::Test {
    qvtest::TempDir dir{"qv-appwin"};
    qvtest::EnvGuard env;
    std::optional<qvplat::sim::TempMachine> machine;
    const std::string key = "00112233445566778899aabbccddeeff";

    void SetUp() override {
        env.set("LOCALAPPDATA", (dir.path / "local").string());
        machine.emplace(qvplat::sim::basic_machine());
        qvweb::set_ui_address("http://127.0.0.1:4321/play.html?k=" + key);
    }
    // The address is state outside the fixture and would otherwise carry over into the next test.
    void TearDown() override { qvweb::set_ui_address(""); }

    // Reads the journal afresh on each call and returns copies, so a result does not grow with
    // later events. An entry without a kind counts as having an empty one.
    std::vector<qvplat::sim::Json> journal(std::string_view kind) {
        std::vector<qvplat::sim::Json> out;
        for (auto& j : qvplat::sim::journal_read())
            if (j.value("kind", "") == kind) out.push_back(j);
        return out;
    }
};

TEST_F(AppWindowMachine, WithoutABrowserTheAddressOpensAndTheKeyStaysOutOfTheJournal) {
    EXPECT_TRUE(qvweb::open_ui_window());
    const auto opened = journal("open_url");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["url"], "http://127.0.0.1:4321/play.html?k=<redacted>");
    // Looks through the entire journal, not just the open_url entry, so a key leaked by another
    // kind of event fails too.
    for (auto& j : qvplat::sim::journal_read()) EXPECT_EQ(j.dump().find(key), std::string::npos);
}

TEST_F(AppWindowMachine, TheRegisteredBrowserStartsWithItsWindowInFront) {
    // A stand-in browser that writes down its arguments and stays.
    const auto script = dir.path / "browser.sh";
    // The arguments go one per line into browser.sh.args beside the script. The exec makes sleep
    // take over the shell's process, so the pid stays the same and killing it later leaves no
    // sleep behind.
    qvtest::put(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexec sleep 60\n");
    ::chmod(script.c_str(), 0755);
    ASSERT_EQ(qvplat::reg_write_string(qvplat::RegRoot::local_machine, qvweb::app_paths_key, "", script.string()),
              qvplat::Err::ok);

    ASSERT_TRUE(qvweb::open_ui_window());
    const auto launches = journal("app_window");
    ASSERT_EQ(launches.size(), 1u);
    const auto& j = launches[0];
    EXPECT_EQ(j["args"][0], "--app=http://127.0.0.1:4321/play.html?k=<redacted>");
    EXPECT_EQ(j["args"][1], "--window-size=1116,760");  // the basic machine's 1920x1080 monitor
    EXPECT_EQ(j["args"][2], "--user-data-dir=" + (qv::data_folder_path() / "edge-ui").string());
    for (auto& e : qvplat::sim::journal_read()) EXPECT_EQ(e.dump().find(key), std::string::npos);

    // The browser got the real address.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path / "browser.sh.args"); }));
    // The shell creates the file before printf fills it, so existence alone does not mean the
    // arguments are there yet.
    ASSERT_TRUE(wait_until([&] { return qvtest::get(dir.path / "browser.sh.args").find(key) != std::string::npos; }));

    const std::uint64_t hwnd = j["hwnd"].get<std::uint64_t>();
    const auto info = qvplat::window_info(hwnd);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, j["child"].get<std::uint32_t>());
    EXPECT_EQ(info->rect.width(), 1116);
    EXPECT_TRUE(qvwin::is_ui_window(hwnd));
    EXPECT_EQ(qvplat::foreground_window(), hwnd);

    // The window goes with the browser.
    ASSERT_EQ(::kill(static_cast<pid_t>(info->pid), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return !qvplat::is_window(hwnd); }));
}

TEST_F(AppWindowMachine, RaisePlayRestoresShowsAndTellsOffScreen) {
    struct Case {
        const char* cls;
        bool minimised, visible;
        ScreenRect rect;
        qvpw::Raise want;
    };
    const Case cases[] = {
        {"Chrome_WidgetWin_1", true, true, {10, 10, 500, 500}, {true, true, false, false}},
        {"Chrome_WidgetWin_1", false, false, {10, 10, 500, 500}, {true, false, true, false}},
        {"Chrome_WidgetWin_1", false, true, {5000, 5000, 5500, 5500}, {true, false, false, true}},
        {"Notepad", false, true, {10, 10, 500, 500}, {false, false, false, false}},
    };
    // Incremented before use, so the four windows get 0x502 to 0x505 and 0x9999 below belongs to
    // none of them.
    std::uint64_t hwnd = 0x501;
    for (const Case& c : cases) {
        qvplat::sim::Window w;
        w.hwnd = ++hwnd;
        w.pid = 4200001;
        w.title = "Quorvane";
        w.cls = c.cls;
        w.rect = c.rect;
        w.minimised = c.minimised;
        w.visible = c.visible;
        ASSERT_EQ(qvplat::sim::add_window(w, false), qvplat::Err::ok);
        // Title and pid are the same in each case, so the refusal of the Notepad window cannot
        // come from either of them.
        const qvpw::Raise r = qvwin::raise_play(hwnd);
        EXPECT_EQ(r.ok, c.want.ok) << c.cls;
        EXPECT_EQ(r.restored, c.want.restored);
        EXPECT_EQ(r.shown, c.want.shown);
        EXPECT_EQ(r.off_screen, c.want.off_screen);
        const auto info = qvplat::window_info(hwnd);
        if (c.want.ok) {
            EXPECT_EQ(qvplat::foreground_window(), hwnd);
            EXPECT_TRUE(info->visible);
            EXPECT_FALSE(info->minimised);
        } else {
            // A refused window must not have been brought to the front on the way to the refusal.
            EXPECT_NE(qvplat::foreground_window(), hwnd);
        }
    }
    EXPECT_FALSE(qvwin::raise_play(0x9999).ok);
}

}  // namespace
