// The server's connection threads: a thread that has answered waits for the
// next connection instead of ending, a connection that blocks in its handler
// keeps its thread without holding up the others, and more threads are made
// while every waiting one is busy.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/web/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using qvwebtest::http_exchange;
using qvwebtest::RawConn;
using qvwebtest::RunningServer;

long kernel_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// A handler that answers /api/tid with its thread's kernel id at once and
// holds every /api/block request until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int blocked = 0;
    bool open = false;

    qvweb::ApiReply handle(const qvweb::ApiRequest& r) {
        if (r.path == "/api/block") {
            std::unique_lock<std::mutex> lock(m);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        }
        return qvweb::ApiReply{200, {}, "{\"tid\":" + std::to_string(kernel_thread_id()) + "}", {}};
    }
    bool wait_blocked(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return blocked >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

std::shared_ptr<qvweb::LocalServer> gated_server(const std::shared_ptr<Gate>& gate) {
    return qvwebtest::make_server({}, [gate](const qvweb::ApiRequest& r) { return gate->handle(r); });
}

// The answer reaches the client just before its thread starts to wait again.
bool wait_idle(qvweb::LocalServer& s, int n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (s.waiting_threads() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ServerThreads, AThreadThatAnsweredServesTheNextConnection) {
    auto gate = std::make_shared<Gate>();
    RunningServer s(gated_server(gate));
    const std::uint16_t p = s.port();
    std::set<std::string> threads;
    for (int i = 0; i < 6; ++i) {
        const qvwebtest::RawReply r = http_exchange(p, qvwebtest::get_request(p, "/api/tid"));
        ASSERT_EQ(r.status, 200);
        threads.insert(r.body);
        ASSERT_TRUE(wait_idle(*s, 1));
    }
    // One request at a time: the one waiting thread answers them all.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(s->connection_threads(), 1);
}

TEST(ServerThreads, BlockedConnectionsHoldTheirThreadsAndOthersAreStillAnswered) {
    auto gate = std::make_shared<Gate>();
    RunningServer s(gated_server(gate));
    const std::uint16_t p = s.port();
    const qvwebtest::RawReply warm = http_exchange(p, qvwebtest::get_request(p, "/api/tid"));
    ASSERT_EQ(warm.status, 200);
    ASSERT_TRUE(wait_idle(*s, 1));

    // Five handlers blocked at once: each got a thread, the waiting one included.
    constexpr int held = 5;
    std::vector<std::unique_ptr<RawConn>> blocked;
    for (int i = 0; i < held; ++i) {
        blocked.push_back(std::make_unique<RawConn>(p));
        ASSERT_TRUE(blocked.back()->send(qvwebtest::get_request(p, "/api/block")));
    }
    ASSERT_TRUE(gate->wait_blocked(held));
    EXPECT_EQ(s->open_connections(), held);
    EXPECT_EQ(s->connection_threads(), held);
    EXPECT_EQ(s->waiting_threads(), 0);

    // Meanwhile other requests are answered, on a thread none of them holds.
    std::set<std::string> answering;
    for (int i = 0; i < 3; ++i) {
        const qvwebtest::RawReply r = http_exchange(p, qvwebtest::get_request(p, "/api/tid"), 3000);
        ASSERT_EQ(r.status, 200);
        answering.insert(r.body);
        ASSERT_TRUE(wait_idle(*s, 1));
    }
    EXPECT_EQ(answering.size(), 1u);
    EXPECT_EQ(s->connection_threads(), held + 1);

    gate->release();
    std::set<std::string> blockers;
    for (auto& c : blocked) {
        const qvwebtest::RawReply r = qvwebtest::parse_reply(c->read_all());
        ASSERT_EQ(r.status, 200);
        blockers.insert(r.body);
    }
    EXPECT_EQ(blockers.size(), static_cast<std::size_t>(held));
    for (const std::string& t : answering) EXPECT_EQ(blockers.count(t), 0u) << t;
    // All of them wait for the next connections; none was left stuck.
    EXPECT_TRUE(wait_idle(*s, held + 1));
    EXPECT_EQ(s->open_connections(), 0);
}

// A request read whole is answered and closed at once: the thread does not
// wait for the client to close first (only an early answer, with the
// client's bytes perhaps still coming, waits for them).
TEST(ServerThreads, AWholeRequestIsClosedWithoutWaitingForTheClient) {
    qvweb::Limits limits;
    limits.linger_ms = 60000;
    RunningServer s(qvwebtest::make_server(limits, qvwebtest::echo_length));
    const std::uint16_t p = s.port();
    RawConn c(p);
    ASSERT_TRUE(c.send(qvwebtest::get_request(p, "/api/x")));
    const qvwebtest::RawReply r = qvwebtest::parse_reply(c.read_all());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"len\":0}");
    // The client still holds its end open.
    EXPECT_TRUE(wait_idle(*s, 1));
    EXPECT_EQ(s->open_connections(), 0);
}

// Waits up to 10 s for the server to have no connection threads left.
bool wait_no_threads(qvweb::LocalServer& s) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (s.connection_threads() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ServerThreads, WaitingThreadsEndAfterTheirIdleTimeAndAtStop) {
    {
        qvweb::Limits limits;
        limits.idle_thread_ms = 100;
        RunningServer s(qvwebtest::make_server(limits, qvwebtest::echo_length));
        const std::uint16_t p = s.port();
        ASSERT_EQ(http_exchange(p, qvwebtest::get_request(p, "/api/x")).status, 200);
        // Not needed again within its idle time: the thread ends, and the
        // next connection gets a new one.
        EXPECT_TRUE(wait_no_threads(*s));
        ASSERT_EQ(http_exchange(p, qvwebtest::get_request(p, "/api/x")).status, 200);
    }
    RunningServer s(qvwebtest::make_server({}, qvwebtest::echo_length));
    const std::uint16_t p = s.port();
    ASSERT_EQ(http_exchange(p, qvwebtest::get_request(p, "/api/x")).status, 200);
    ASSERT_TRUE(wait_idle(*s, 1));
    s.stop();
    EXPECT_TRUE(wait_no_threads(*s));
}

}  // namespace
