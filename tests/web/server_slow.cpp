// The server against slow clients and floods of idle connections, with
// shortened deadlines: these wait out real time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/web/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using qvwebtest::http_exchange;
using qvwebtest::RawConn;
using qvwebtest::echo_length;
using qvwebtest::host_header;
using qvwebtest::RunningServer;
using qvwebtest::token_header;

TEST(ServerSlow, SlowClientsAreDroppedAndPiecesWithinTheDeadlineServed) {
    qvweb::Limits limits;
    limits.request_ms = 600;
    limits.recv_timeout_ms = 400;
    RunningServer s(qvwebtest::make_server(limits, echo_length));
    const std::uint16_t p = s.port();

    // A head in small pieces, all within the deadline.
    {
        RawConn c(p);
        const std::string req = qvwebtest::get_request(p, "/api/x");
        for (std::size_t i = 0; i < req.size(); i += 16) {
            ASSERT_TRUE(c.send(req.substr(i, 16)));
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(qvwebtest::parse_reply(c.read_all()).status, 200);
    }
    // A body that stops halfway: closed without an answer once the deadline passes.
    {
        RawConn c(p);
        ASSERT_TRUE(c.send("POST /api/x HTTP/1.1\r\n" + host_header(p) + token_header() + "Content-Length: 10\r\n\r\nabc"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.read_all(5000), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    // A client that trickles bytes forever is cut at the whole-request deadline.
    {
        RawConn c(p);
        ASSERT_TRUE(c.send("GET /api/x HTTP/1.1\r\n"));
        const auto t0 = std::chrono::steady_clock::now();
        bool closed = false;
        while (std::chrono::steady_clock::now() - t0 < 4s) {
            if (c.closed_within(100)) {
                closed = true;
                break;
            }
            if (!c.send("X-Slow: 1\r\n")) {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(c.read_all(500), "");
    }
}

TEST(ServerSlow, IdleFloodDoesNotStarveTheConnectionCap) {
    qvweb::Limits limits;
    limits.max_connections = 2;
    limits.request_ms = 400;
    limits.recv_timeout_ms = 400;
    RunningServer s(qvwebtest::make_server(limits, echo_length));
    const std::uint16_t p = s.port();

    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<RawConn>(p));
    std::this_thread::sleep_for(100ms);  // both accepted
    RawConn third(p);
    ASSERT_TRUE(third.send(qvwebtest::get_request(p, "/api/x")));
    // Not answered while both slots are held...
    EXPECT_FALSE(third.closed_within(150));
    // ...and answered once an idle one has timed out.
    EXPECT_EQ(qvwebtest::parse_reply(third.read_all(5000)).status, 200);

    // A flood of idle connections made at once: a real request still gets
    // through within a few deadlines.
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < 12; ++i) flood.push_back(std::make_unique<RawConn>(p));
    EXPECT_EQ(http_exchange(p, qvwebtest::get_request(p, "/api/x"), 8000).status, 200);
}

}  // namespace
