// The tray's one application window: started without --background the tray
// opens the web application in the browser the simulated machine names (the
// real chromium through scripts/lib/app-window); a second start of the
// program raises the live page instead of opening another window; a page
// that does not come forward is retired and exactly one new window follows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "platform/system/desktop.h"
#include "platform/system/registry.h"
#include "tests/e2e/tray_support.h"
#include "tray/forwarder.h"
#include "web/app_window.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

std::vector<qvplat::sim::Json> launches() {
    std::vector<qvplat::sim::Json> out;
    for (auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == "app_window") out.push_back(j);
    return out;
}

void end_browsers() {
    for (auto& j : launches())
        if (j.contains("child")) ::kill(j["child"].get<int>(), SIGTERM);
}

void register_browser(const std::filesystem::path& program) {
    ASSERT_EQ(qvplat::reg_write_string(qvplat::RegRoot::local_machine, qvweb::app_paths_key, "", program.string()),
              qvplat::Err::ok);
}

// One GET of the tray's API as the page makes it (with its token).
qvtest::ApiAnswer page_get(const std::filesystem::path& data, const std::string& path) {
    return qvtest::tray_api(data, "GET", path);
}

TEST(TrayAppWindow, OpensTheRealBrowserOnceAndASecondStartRaisesIt) {
    qvtest::TrayWorld w;
    register_browser(std::filesystem::path(QV_SOURCE_DIR) / "scripts/lib/app-window");
    (void)w.start_tray();
    ASSERT_TRUE(w.wait_server()) << w.output(0);
    ASSERT_TRUE(wait_for([] { return !launches().empty(); })) << w.output(0);
    const auto first = launches()[0];
    EXPECT_TRUE(first["ok"].get<bool>()) << first.dump();
    EXPECT_EQ(first["args"][0], "--app=http://127.0.0.1:" + w.port() + "/play.html?k=<redacted>");
    EXPECT_EQ(first["args"][1], "--window-size=1116,760");

    // The browser loaded the page: its DevTools list shows the address the
    // key's redirect leaves.
    const auto port_file = w.data() / "edge-ui" / "DevToolsActivePort";
    ASSERT_TRUE(wait_for([&] { return !qv::read_small_text(port_file.string()).empty(); }, 30000)) << w.output(0);
    const std::string devtools = qv::read_small_text(port_file.string()).substr(0, 5);
    const std::string page = "http://127.0.0.1:" + w.port() + "/play.html\"";
    std::string list;
    EXPECT_TRUE(wait_for(
        [&] {
            std::string port = devtools.substr(0, devtools.find('\n'));
            (void)qv::local_api_exchange(port, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                   "\r\nConnection: close\r\n\r\n", list);
            return contains(list, page);
        },
        30000))
        << list;

    // The page key never reaches the journal.
    const std::string key = qv::read_small_text((w.data() / "play.key").string());
    ASSERT_EQ(key.size(), 32u);
    for (auto& j : qvplat::sim::journal_read()) EXPECT_FALSE(contains(j.dump(), key)) << j.dump();
    EXPECT_EQ(launches().size(), 1u);

    // The page proves which window is its own; a second start of the program
    // then brings that window forward instead of opening another.
    std::string here;
    ASSERT_TRUE(wait_for([&] { return (here = page_get(w.data(), "/api/window/here?page=1&step=9").body) == R"({"ok":1,"known":1})"; }, 30000)) << here;
    const std::uint64_t hwnd = first["hwnd"].get<std::uint64_t>();
    ASSERT_EQ(qvplat::sim::set_foreground(0), qvplat::Err::ok);
    EXPECT_TRUE(w.start_tray().wait(20000));
    EXPECT_TRUE(wait_for([&] { return qvplat::foreground_window() == hwnd; })) << w.output(0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(launches().size(), 1u) << w.output(0);

    end_browsers();
    qvtest::put(w.sim() / ("quit-" + std::to_string(w.tray(0).pid())), "");
    EXPECT_TRUE(w.tray(0).wait(20000));
    const int child = first["child"].get<int>();
    EXPECT_TRUE(wait_for([&] { return !qvtest::TrayWorld::pid_alive(child); }));
}

TEST(TrayAppWindow, SecondStartRaisesTheLivePageAndAPageBehindIsReplacedOnce) {
    qvtest::TrayWorld w;
    // A browser stand-in that stays until it is ended.
    const auto browser = w.sim() / "browser.sh";
    qvtest::put(browser, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(browser.c_str(), 0755);
    register_browser(browser);
    (void)w.start_tray();
    ASSERT_TRUE(w.wait_server()) << w.output(0);
    ASSERT_TRUE(wait_for([] { return launches().size() == 1; })) << w.output(0);
    const auto d = w.data();

    // The page's first poll, and its window identified as the one in front.
    EXPECT_EQ(page_get(d, "/api/window?gen=0&page=0").body, R"({"gen":1,"focus":0,"page":1,"move":0})");
    EXPECT_EQ(page_get(d, "/api/window/here?page=1&step=1&blur=0").body, R"({"ok":1})");
    EXPECT_EQ(page_get(d, "/api/window/here?page=1&step=2&blur=0").body, R"({"ok":1,"known":1})");

    // A second start of the program: the waiting page is told to come forward.
    auto poll = std::async(std::launch::async, [&] { return page_get(d, "/api/window?gen=1&page=1").body; });
    // (References into the world's trays do not outlive the next start.)
    EXPECT_TRUE(w.start_tray().wait(20000));
    EXPECT_EQ(w.tray(1).exit_code(), 0u);
    ASSERT_EQ(poll.get(), R"({"gen":2,"focus":1,"page":1,"move":0})");
    // It reports visible, focused, on screen; its poll then waits again.
    auto report = std::async(std::launch::async,
                             [&] { return page_get(d, "/api/window?gen=2&page=1&vis=1&foc=1&on=1&rep=1").body; });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the tray's wait for the report
    EXPECT_EQ(launches().size(), 1u);

    // A third start; this time the page reports it is not focused.
    EXPECT_TRUE(w.start_tray().wait(20000));
    ASSERT_EQ(report.get(), R"({"gen":3,"focus":1,"page":1,"move":0})");
    EXPECT_EQ(page_get(d, "/api/window?gen=3&page=1&vis=1&foc=0&on=1&rep=1").body,
              R"({"gen":4,"focus":0,"page":1,"retire":1})");
    ASSERT_TRUE(wait_for([] { return launches().size() == 2; })) << w.output(0);
    // The hold-off: another start right away opens nothing more.
    EXPECT_TRUE(w.start_tray().wait(20000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(launches().size(), 2u);
    // The retired page stays retired; the new window's page gets a new id.
    EXPECT_EQ(page_get(d, "/api/window?gen=4&page=1").body, R"({"gen":4,"focus":0,"page":1,"retire":1})");
    EXPECT_EQ(page_get(d, "/api/window?gen=0&page=0").body, R"({"gen":4,"focus":0,"page":2,"move":0})");

    end_browsers();
    qvtest::put(w.sim() / ("quit-" + std::to_string(w.tray(0).pid())), "");
    EXPECT_TRUE(w.tray(0).wait(20000));
}

}  // namespace
