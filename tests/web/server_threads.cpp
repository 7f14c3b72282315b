// The server's threads: a connection thread that has answered waits for the
// next connection instead of ending, a connection that blocks in its handler
// keeps its thread without holding up the others, and more threads are made
// while every waiting one is busy. Answers the accepting thread gives at once
// stay there, and one that takes long has the accepting taken over.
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

// The threads that answered n requests for /api/tid made one after the
// other; with idle_after, each time once that many threads wait again.
std::set<std::string> answering_threads(RunningServer& s, int n, int idle_after = 0) {
    const std::uint16_t p = s.port();
    std::set<std::string> threads;
    for (int i = 0; i < n; ++i) {
        const qvwebtest::RawReply r = http_exchange(p, qvwebtest::get_request(p, "/api/tid"), 3000);
        EXPECT_EQ(r.status, 200);
        threads.insert(r.body);
        if (idle_after > 0) {
            EXPECT_TRUE(wait_idle(*s, idle_after));
        }
    }
    return threads;
}

TEST(ServerThreads, AThreadThatAnsweredServesTheNextConnection) {
    auto gate = std::make_shared<Gate>();
    RunningServer s(gated_server(gate));
    const std::set<std::string> threads = answering_threads(s, 6, 1);
    // One request at a time: the one waiting thread answers them all.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(s->connection_threads(), 1);
}

// Opens the gate and reads the blocked requests' answers: the threads that gave them.
std::set<std::string> release_blocked(Gate& gate, const std::vector<std::unique_ptr<RawConn>>& blocked) {
    gate.release();
    std::set<std::string> threads;
    for (const auto& c : blocked) {
        const qvwebtest::RawReply r = qvwebtest::parse_reply(c->read_all());
        EXPECT_EQ(r.status, 200);
        threads.insert(r.body);
    }
    return threads;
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
    const std::set<std::string> answering = answering_threads(s, 3, 1);
    EXPECT_EQ(answering.size(), 1u);
    EXPECT_EQ(s->connection_threads(), held + 1);

    const std::set<std::string> blockers = release_blocked(*gate, blocked);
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

// A busy machine may hold a client up between its connect and its request:
// the accepting thread waits for the request rather than handing it over.
qvweb::Limits patient_limits(int relief_ms) {
    qvweb::Limits limits;
    limits.at_once_wait_ms = 10000;
    limits.relief_ms = relief_ms;
    return limits;
}

std::shared_ptr<qvweb::LocalServer> at_once_server(const std::shared_ptr<Gate>& gate, qvweb::Limits limits) {
    auto s = qvwebtest::make_server(limits, [gate](const qvweb::ApiRequest& r) { return gate->handle(r); });
    s->api_at_once = [](std::string_view, std::string_view path) { return path == "/api/tid" || path == "/api/block"; };
    return s;
}

TEST(ServerThreads, AnswersGivenAtOnceStayOnTheAcceptingThread) {
    auto gate = std::make_shared<Gate>();
    // No relief within the test either: every answer stays where it began.
    RunningServer s(at_once_server(gate, patient_limits(60000)));
    EXPECT_EQ(answering_threads(s, 6).size(), 1u);
    // No connection was handed to a crew thread.
    EXPECT_EQ(s->connection_threads(), 0);
}

// Three answers given at once block in turn; each time the accepting goes on
// in another thread, and the next request is still answered.
TEST(ServerThreads, AnAnswerGivenAtOnceThatTakesLongHasTheAcceptingTakenOver) {
    auto gate = std::make_shared<Gate>();
    RunningServer s(at_once_server(gate, patient_limits(20)));
    const std::uint16_t p = s.port();
    constexpr int held = 3;
    std::vector<std::unique_ptr<RawConn>> blocked;
    for (int i = 0; i < held; ++i) {
        blocked.push_back(std::make_unique<RawConn>(p));
        ASSERT_TRUE(blocked.back()->send(qvwebtest::get_request(p, "/api/block")));
        ASSERT_TRUE(gate->wait_blocked(i + 1));
    }
    const qvwebtest::RawReply r = http_exchange(p, qvwebtest::get_request(p, "/api/tid"), 5000);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(s->connection_threads(), 0);

    const std::set<std::string> blockers = release_blocked(*gate, blocked);
    EXPECT_EQ(blockers.size(), static_cast<std::size_t>(held));
    EXPECT_EQ(blockers.count(r.body), 0u);
    EXPECT_EQ(http_exchange(p, qvwebtest::get_request(p, "/api/tid")).status, 200);
}

// Clients that keep the accepting thread busy: each answer takes 2 ms, so
// the next connection is always waiting. A helper joins and answers beside
// it; every answer is whole and given at once. The clients go on until a
// second thread has answered, or 10 s.
TEST(ServerThreads, ABusyAcceptingThreadGetsAHelper) {
    // Looks far apart: no answer here takes that long.
    auto server = qvwebtest::make_server(patient_limits(200), [](const qvweb::ApiRequest&) {
        std::this_thread::sleep_for(2ms);
        return qvweb::ApiReply{200, {}, "{\"tid\":" + std::to_string(kernel_thread_id()) + "}", {}};
    });
    server->api_at_once = [](std::string_view, std::string_view) { return true; };
    RunningServer s(server);
    const std::uint16_t p = s.port();
    constexpr int clients = 4;
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::mutex m;
    std::set<std::string> threads;
    int asked = 0;
    int answered = 0;
    auto done = [&] {
        std::lock_guard lock(m);
        return threads.size() >= 2 || std::chrono::steady_clock::now() > end;
    };
    std::vector<std::thread> workers;
    for (int c = 0; c < clients; ++c)
        workers.emplace_back([&] {
            while (!done()) {
                const qvwebtest::RawReply r = http_exchange(p, qvwebtest::get_request(p, "/api/slow"));
                std::lock_guard lock(m);
                ++asked;
                if (r.status == 200) {
                    ++answered;
                    threads.insert(r.body);
                }
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(answered, asked);
    EXPECT_GE(threads.size(), 2u);
    EXPECT_EQ(s->connection_threads(), 0);
}

// A page the socket cannot take at once: the rest goes out from a crew
// thread while the client is not reading, and arrives whole.
TEST(ServerThreads, AnAnswerTooBigForTheSocketIsSentWholeByACrewThread) {
    const std::string page(32u << 20, 'q');
    auto server = qvwebtest::make_server({}, qvwebtest::echo_length);
    server->page_provider = [&page](const std::string& path, std::string& out) {
        if (path != "/big.html") return false;
        out = page;
        return true;
    };
    RunningServer s(server);
    const std::uint16_t p = s.port();
    RawConn c(p);
    ASSERT_TRUE(c.send(qvwebtest::get_request(p, "/big.html")));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (s->connection_threads() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s->connection_threads(), 1);
    // Meanwhile the accepting thread answers others.
    EXPECT_EQ(http_exchange(p, qvwebtest::get_request(p, "/none.html")).status, 404);
    const qvwebtest::RawReply r = qvwebtest::parse_reply(c.read_all(20000));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), page.size());
    EXPECT_EQ(r.body, page);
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
