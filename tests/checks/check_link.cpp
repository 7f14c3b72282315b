/*
 * Checks how a check's requests travel over the link: how long each waits for its reply, how
 * request ids are chosen, and when nothing may be sent. The first tests replace the hooks or the
 * clock with lambdas; the last runs the real hooks against a local raw server. The hooks work on a
 * shared LinkState, which holds the pairing, the connection and the reply wait.
 */
#include "checks/check_link.h"

#include <gtest/gtest.h>

#include <vector>

#include "checks/check_msgs.h"
#include "tests/link/support/raw_server.h"

namespace {

using namespace qvchecks;

// The first request waits 3000 ms and clears the flag; later ones wait 12000 unless a shorter time
// is asked for. So 5000 is kept and 20000 is cut to 12000.
TEST(CheckLink, AskWaits) {
    std::vector<int> waits;
    std::vector<std::string> sent;
    LinkHooks h;
    h.set_reply_wait = [&](int ms) { waits.push_back(ms); };
    h.send_and_wait = [&](const std::string& request, std::string& reply) {
        sent.push_back(request);
        reply = R"({"t":"check.result","code":1})";
        return true;
    };
    bool first = true;
    std::string reply;
    ASSERT_TRUE(ask_raw(h, first, check_prepare_text(), reply));
    EXPECT_FALSE(first);
    EXPECT_EQ(reply, R"({"t":"check.result","code":1})");
    ASSERT_TRUE(ask_raw(h, first, check_cancel_text(3), reply));
    ASSERT_TRUE(ask_raw(h, first, check_cancel_text(3), reply, 5000));
    ASSERT_TRUE(ask_raw(h, first, check_cancel_text(3), reply, 20000));
    EXPECT_EQ(waits, (std::vector<int>{3000, 12000, 5000, 12000}));
    EXPECT_EQ(sent.front(), "{\"t\":\"check.prepare\"}");

    // A first request keeps its short wait even when a longer one is asked for.
    EXPECT_EQ(ask_wait_ms(true, 5000), 3000);
    EXPECT_EQ(ask_wait_ms(true, 2000), 2000);

    h.send_and_wait = [](const std::string&, std::string&) { return false; };
    EXPECT_FALSE(ask_raw(h, first, check_cancel_text(3), reply));
}

// The clock is used when it is ahead of the last id, otherwise the last id plus one, so ids keep
// rising when the clock stalls or goes back. After 0xffffffff the sum wraps to 0, even with a
// clock of 5.
TEST(CheckLink, RequestIds) {
    EXPECT_EQ(next_id_after(0, 1700000000), 1700000000u);
    EXPECT_EQ(next_id_after(1700000000u, 1700000000), 1700000001u);
    EXPECT_EQ(next_id_after(1700000005u, 1699999000), 1700000006u);
    EXPECT_EQ(next_id_after(0xffffffffu, 5), 0u);

    // The last id is remembered between calls, so b follows a although the clock stands still.
    // After the two changes the clock reads 3000000900, ahead of the last id, and is used again.
    std::int64_t now = 3000000000;
    UnixClock clock = [&] { return now; };
    std::uint32_t a = next_request_id(clock);
    std::uint32_t b = next_request_id(clock);
    EXPECT_EQ(b, a + 1);
    now -= 100;  // the clock went back
    EXPECT_EQ(next_request_id(clock), b + 1);
    now += 1000;
    EXPECT_EQ(next_request_id(clock), 3000000900u);
}

TEST(CheckLink, NotPairedConnectsNothing) {
    auto st = std::make_shared<LinkState>();
    LinkHooks h = make_link_hooks(st, "Link your PCs first, then run Stream Test.", [] { return qvlink::Pairing{}; });
    std::string text;
    EXPECT_FALSE(h.connect(text));
    EXPECT_EQ(text, "Link your PCs first, then run Stream Test.");
    EXPECT_FALSE(st->was_paired);
    EXPECT_EQ(st->reply_wait_ms, first_reply_wait_ms);
    EXPECT_FALSE(st->conn.sock.valid());
    EXPECT_EQ(h.failure_key(), "pairing");
}

// An expired pairing sends nothing; the same link with a live expiry does.
TEST(CheckLink, ExpiredPairingSendsNothing) {
    qvtest::RawServer server;
    ASSERT_TRUE(server.ok());
    auto st = std::make_shared<LinkState>();
    ASSERT_TRUE(st->conn.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    st->pairing.paired = true;
    // The expiry second itself is already too late: at 1000 nothing goes out, at 999 the request
    // is sent.
    st->pairing.expiry = 1000;
    st->reply_wait_ms = 200;
    std::int64_t now = 1000;
    LinkHooks h = make_link_hooks(st, "", {}, [&] { return now; });

    std::string reply;
    EXPECT_FALSE(h.send_and_wait(check_prepare_text(), reply));
    std::string line;
    EXPECT_FALSE(server.read_line(line, 300));

    now = 999;
    EXPECT_FALSE(h.send_and_wait(check_prepare_text(), reply));  // no reply comes
    // The call before failed only for want of a reply; the line read here proves that the request
    // did leave.
    ASSERT_TRUE(server.read_line(line, 3000));
    EXPECT_FALSE(line.empty());

    h.close();
    EXPECT_FALSE(st->conn.sock.valid());
    EXPECT_EQ(st->sess.send_counter, 0u);
}

}  // namespace
