#include "web/window_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A desktop with one browser window (handle 77) and a clock the test moves.
struct FakeDesktop {
    std::atomic<std::uint64_t> now{1000};
    std::atomic<std::uint64_t> foreground{77};
    std::atomic<int> raises{0};
    qvpw::Raise result{true, false, false, false};

    qvweb::WindowHooks hooks() {
        qvweb::WindowHooks h;
        h.now_ms = [this] { return now.load(); };
        h.foreground = [this] { return foreground.load(); };
        h.is_ui_window = [](std::uint64_t w) { return w == 77; };
        h.raise_play = [this](std::uint64_t) {
            ++raises;
            return result;
        };
        return h;
    }
};

// A long poll of 400 ms; the raise wait is long, since every case answers
// it (a busy machine must not turn an answer into a time-out); the clock of
// aliveness and hold-off is the fake one.
qvweb::WindowTimings timings() { return {3000, 10000, 400, 5000}; }

struct WindowRegistryTest : ::testing::Test {
    FakeDesktop desk;
    qvweb::WindowRegistry reg{timings(), desk.hooks()};

    // The first poll of a new page: its id.
    std::uint32_t new_page() {
        const std::string r = reg.window_api("gen=0&page=0");
        return static_cast<std::uint32_t>(std::stoul(r.substr(r.find("\"page\":") + 7)));
    }
};

TEST_F(WindowRegistryTest, FirstPollGetsAnIdAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reg.window_api("gen=0&page=0"), R"({"gen":1,"focus":0,"page":1,"move":0})");
    EXPECT_EQ(reg.window_api("?gen=0&page=0&rep=1"), R"({"gen":1,"focus":0,"page":2,"move":0})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(WindowRegistryTest, PollWithoutRaiseAnswersAfterTheWait) {
    const std::uint32_t page = new_page();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reg.window_api("gen=1&page=" + std::to_string(page)),
              R"({"gen":1,"focus":0,"page":1,"move":0})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(WindowRegistryTest, MadeUpOrHugePageIdsGetAFreshId) {
    EXPECT_EQ(new_page(), 1u);
    // Not below the next page id; 2^32 + 1 must not wrap to page 1.
    for (const char* q : {"gen=0&page=9", "gen=0&page=4294967297", "gen=0&page=99999999999999999999999"}) {
        const std::string r = reg.window_api(q);
        EXPECT_EQ(r.find("\"page\":1,"), std::string::npos) << q << " " << r;
    }
}

TEST_F(WindowRegistryTest, RaiseWakesTheWaitingPageWhichReportsInFront) {
    const std::uint32_t page = new_page();
    const std::string p = std::to_string(page);
    // The page waits with the current raise number.
    auto waiting = std::async(std::launch::async, [&] { return reg.window_api("gen=1&page=" + p); });
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> raised_ok{false};
    std::thread raiser([&] { raised_ok = reg.raise_ui_window(); });
    const std::string woke = waiting.get();
    EXPECT_EQ(woke, R"({"gen":2,"focus":1,"page":1,"move":0})");
    // Its next poll reports visible, focused, on screen.
    auto report = std::async(std::launch::async, [&] { return reg.window_api("gen=2&page=" + p + "&vis=1&foc=1&on=1"); });
    raiser.join();
    EXPECT_TRUE(raised_ok);
    EXPECT_EQ(report.get(), R"({"gen":2,"focus":0,"page":1,"move":0})");
}

TEST_F(WindowRegistryTest, PageThatStaysBehindIsRetiredAndOneWindowIsAsked) {
    const std::uint32_t page = new_page();
    const std::string p = std::to_string(page);
    auto waiting = std::async(std::launch::async, [&] { return reg.window_api("gen=1&page=" + p); });
    std::this_thread::sleep_for(50ms);
    auto raised = std::async(std::launch::async, [&] { return reg.raise_ui_window(); });
    EXPECT_EQ(waiting.get(), R"({"gen":2,"focus":1,"page":1,"move":0})");
    // foc=0: not in front.
    const std::string r = reg.window_api("gen=2&page=" + p + "&vis=1&foc=0&on=1");
    EXPECT_FALSE(raised.get());
    EXPECT_EQ(reg.window_api("gen=3&page=" + p), R"({"gen":3,"focus":0,"page":1,"retire":1})");
    // The hold-off: a second raise right after asks for nothing more.
    EXPECT_TRUE(reg.raise_ui_window());
    EXPECT_EQ(r, R"({"gen":3,"focus":0,"page":1,"retire":1})");
}

TEST_F(WindowRegistryTest, NoPageAliveAsksOnceThenHoldsOffUntilTheNewPageArrives) {
    EXPECT_FALSE(reg.raise_ui_window());  // nobody alive: open one
    desk.now += 2000;
    EXPECT_TRUE(reg.raise_ui_window());   // within the hold-off: nothing
    EXPECT_EQ(desk.raises.load(), 0);
    const std::uint32_t page = new_page();  // the new window's first poll clears the hold-off
    EXPECT_EQ(page, 1u);
    // The next raise goes to the new page (alive through its last contact).
    const std::string p = std::to_string(page);
    auto raised = std::async(std::launch::async, [&] { return reg.raise_ui_window(); });
    std::string r;
    // The page polls until it sees the raise, then reports.
    for (int i = 0; i < 50 && r.find("\"focus\":1") == std::string::npos; ++i) r = reg.window_api("gen=1&page=" + p);
    ASSERT_NE(r.find("\"focus\":1"), std::string::npos) << r;
    auto report = std::async(std::launch::async, [&] { return reg.window_api("gen=2&page=" + p + "&vis=1&foc=1&on=1"); });
    EXPECT_TRUE(raised.get());
    (void)report.get();
}

TEST_F(WindowRegistryTest, AlivenessEndsAfterTheLastContact) {
    (void)new_page();
    desk.now += 3000;  // the page stopped polling 3 s ago
    EXPECT_FALSE(reg.raise_ui_window());
}

TEST_F(WindowRegistryTest, KnownWindowIsRaisedAndItsMoveFlagReachesThePage) {
    const std::uint32_t page = new_page();
    const std::string p = std::to_string(page);
    EXPECT_EQ(reg.window_here_api("page=" + p + "&step=1&blur=4"), R"({"ok":1})");
    EXPECT_EQ(reg.window_here_api("page=" + p + "&step=2&blur=4"), R"({"ok":1,"known":1})");
    // Known now: any step answers known while the window lives.
    EXPECT_EQ(reg.window_here_api("page=" + p + "&step=9"), R"({"ok":1,"known":1})");
    desk.result.off_screen = true;
    auto waiting = std::async(std::launch::async, [&] { return reg.window_api("gen=1&page=" + p); });
    std::this_thread::sleep_for(50ms);
    auto raised = std::async(std::launch::async, [&] { return reg.raise_ui_window(); });
    EXPECT_EQ(waiting.get(), R"({"gen":2,"focus":1,"page":1,"move":1})");
    auto report = std::async(std::launch::async, [&] { return reg.window_api("gen=2&page=" + p + "&vis=1&foc=1&on=1"); });
    EXPECT_TRUE(raised.get());
    EXPECT_EQ(desk.raises.load(), 1);
    (void)report.get();
}

TEST_F(WindowRegistryTest, HereStepsTable) {
    const std::string p = std::to_string(new_page());
    struct Case {
        std::string step1, step2, want2;
    };
    const Case cases[] = {
        {"step=1&blur=2", "step=2&blur=2", R"({"ok":1,"known":1})"},  // same blur count
        {"step=1&blur=2", "step=2&blur=3", R"({"ok":0})"},            // a blur in between
        {"", "step=2&blur=0", R"({"ok":0})"},                          // step 2 without step 1
        {"step=1&blur=0", "step=7&blur=0", R"({"ok":0})"},             // an unknown step
    };
    for (const Case& c : cases) {
        qvweb::WindowRegistry fresh{timings(), desk.hooks()};
        (void)fresh.window_api("gen=0&page=0");
        if (!c.step1.empty()) {
            EXPECT_EQ(fresh.window_here_api("page=" + p + "&" + c.step1), R"({"ok":1})");
        }
        EXPECT_EQ(fresh.window_here_api("page=" + p + "&" + c.step2), c.want2) << c.step1 << " / " << c.step2;
    }
    // A blur clears the pending window: a repeated step 2 does not find it.
    qvweb::WindowRegistry again{timings(), desk.hooks()};
    (void)again.window_api("gen=0&page=0");
    (void)again.window_here_api("page=1&step=1&blur=1");
    EXPECT_EQ(again.window_here_api("page=1&step=2&blur=2"), R"({"ok":0})");
    EXPECT_EQ(again.window_here_api("page=1&step=2&blur=1"), R"({"ok":0})");
    // The foreground is not a browser window: nothing to know.
    desk.foreground = 5;
    (void)again.window_here_api("page=1&step=1&blur=1");
    EXPECT_EQ(again.window_here_api("page=1&step=2&blur=1"), R"({"ok":0})");
    // Pages that are not live.
    EXPECT_EQ(again.window_here_api("page=0&step=1"), R"({"ok":0})");
    EXPECT_EQ(again.window_here_api("page=2&step=1"), R"({"ok":0})");
}

TEST_F(WindowRegistryTest, QuitAnswersEveryWaitingPollAtOnce) {
    qvweb::WindowRegistry slow{{3000, 1500, 60000, 5000}, desk.hooks()};
    (void)slow.window_api("gen=0&page=0");
    (void)slow.window_api("gen=0&page=0");
    auto a = std::async(std::launch::async, [&] { return slow.window_api("gen=1&page=1"); });
    auto b = std::async(std::launch::async, [&] { return slow.window_api("gen=1&page=2"); });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    slow.quit();
    EXPECT_EQ(a.get(), R"({"gen":1,"focus":0,"page":1,"move":0})");
    EXPECT_EQ(b.get(), R"({"gen":1,"focus":0,"page":2,"move":0})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Later polls do not wait either.
    EXPECT_EQ(slow.window_api("gen=1&page=1"), R"({"gen":1,"focus":0,"page":1,"move":0})");
}

}  // namespace
