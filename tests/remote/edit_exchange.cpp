// The edit link's exchange rule and its idle watchdog, over a scripted link.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "remote/edit_watchdog.h"
#include "tests/remote/support/fake_link.h"

namespace qvtest {
namespace {

// Checks how Play::exchange judges a reply and how Play::idle_tick closes a quiet link, with a
// FakePlay supplying the link, clock and log. An exchange case queues one reply, makes one call,
// then looks at the result, the caller's string and whether the link was dropped. The idle tests
// set the fake clock by hand. The last one lets IdleWatchdog close the link from its own thread,
// so its flag is guarded by a mutex.
std::string reply_of_size(std::size_t n) {
    std::string r = "{\"t\":\"edit.index\",\"pad\":\"";
    // The opening is 25 bytes and the ending 2, so n = 65536 gets 65509 fill bytes. n must be at
    // least 27, or the unsigned subtraction wraps.
    r.append(n - r.size() - 2, 'x');
    return r + "\"}";
}

using ExchangeErr = qvedplay::Play::ExchangeErr;

struct ExchangeCase {
    const char* name;
    std::optional<std::string> reply;  // nullopt: no reply in time
    ExchangeErr result;
    const char* log_line;  // the line a refused reply leaves
};

TEST(EditExchange, AcceptsOnlyEditRepliesUpToTheLimit) {
    const ExchangeCase cases[] = {
        {"exactly 65536 bytes", reply_of_size(65536), ExchangeErr::ok, ""},
        {"65537 bytes", reply_of_size(65537), ExchangeErr::too_long, "edit link dropped: the reply is too long"},
        {"another family", std::string("{\"t\":\"dest\",\"list\":[]}"), ExchangeErr::not_edit,
         "edit link dropped: the reply is not an edit reply"},
        {"ten bytes", std::string("{\"t\":\"edit"), ExchangeErr::not_edit,
         "edit link dropped: the reply is not an edit reply"},
        {"no reply in time", std::nullopt, ExchangeErr::unanswered, "edit link dropped: no reply in time"},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlay f;
        f.with_session();
        f.link.replies.push_back(c.reply);
        // Not empty at the start, so the refused cases prove that exchange clears it.
        std::string reply = "stale";
        EXPECT_EQ(f.play.exchange("{\"t\":\"edit.index\",\"v\":1}", reply), c.result);
        EXPECT_EQ(f.link.last_timeout_ms, 15000);
        if (c.result == ExchangeErr::ok) {
            EXPECT_EQ(reply, *c.reply);
            EXPECT_TRUE(f.play.link_open);
            EXPECT_EQ(f.link.close_calls, 0);
        } else {
            EXPECT_EQ(reply, "");
            EXPECT_FALSE(f.play.link_open);
            EXPECT_EQ(f.link.close_calls, 1);
            EXPECT_TRUE(f.logged(c.log_line));
        }
    }
}

TEST(EditExchange, ClosedLinkIsNotTouched) {
    FakePlay f;
    // The link itself reports open, but no session was set up on the Play, so the call must stop
    // before it sends, logs or clears anything.
    f.link.is_open = true;
    std::string reply = "kept";
    EXPECT_EQ(f.play.exchange("{\"t\":\"edit.index\",\"v\":1}", reply), ExchangeErr::not_open);
    EXPECT_EQ(reply, "kept");
    EXPECT_TRUE(f.link.sent.empty());
    EXPECT_TRUE(f.log.empty());
}

TEST(EditIdle, ClosesAtTheLimitAndNotWhileARequestRuns) {
    FakePlay f;
    f.with_session();
    f.play.last_activity = 1000;
    f.now = 1000 + 59900;
    EXPECT_FALSE(f.play.idle_tick());
    EXPECT_TRUE(f.play.link_open);

    f.now = 1000 + 60000;
    {
        // Holding mu stands for a running request. The tick runs on another thread because a
        // thread may not try a std::mutex it already owns, and a tick that waited for mu would
        // hang the join.
        std::lock_guard<std::mutex> busy(f.play.mu);
        std::thread other([&] { EXPECT_FALSE(f.play.idle_tick()); });
        other.join();
    }
    EXPECT_TRUE(f.play.link_open);

    EXPECT_TRUE(f.play.idle_tick());
    EXPECT_FALSE(f.play.link_open);
    EXPECT_FALSE(f.link.is_open);
    EXPECT_TRUE(f.logged("edit link closed (idle)"));
    // The session stays for the re-attach.
    EXPECT_EQ(f.play.sid, test_sid);
    EXPECT_EQ(f.play.key, test_key);
}

TEST(EditIdle, WatchdogTicksAndIsJoinedBeforeThePlayGoes) {
    auto f = std::make_unique<FakePlay>();
    f->with_session();
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    f->play.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        closed = closed || line == "edit link closed (idle)";
        cv.notify_all();
    };
    f->now = 60000;
    auto dog = std::make_unique<qvedplay::IdleWatchdog>(f->play, std::chrono::milliseconds(1));
    {
        // The wait releases m so the log callback can take it; the predicate also catches a line
        // logged before the wait began.
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return closed; }));
    }
    // A long period still ends at once: the stop wakes the thread.
    auto slow = std::make_unique<qvedplay::IdleWatchdog>(f->play, std::chrono::hours(1));
    const auto before = std::chrono::steady_clock::now();
    slow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // The watchdog holds on to f->play, so it has to go before f does.
    dog.reset();
    f.reset();
}

}  // namespace
}  // namespace qvtest
