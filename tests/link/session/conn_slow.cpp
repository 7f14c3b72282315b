// Send and receive deadlines against peers that stall or trickle: each call
// gives up once its one time-out has passed, however many partial transfers
// it made.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "link/conn.h"
#include "link/session.h"
#include "platform/net/sockets.h"
#include "tests/link/support/raw_server.h"

using qvtest::mono_ms;
using qvtest::RawServer;

namespace {

// A small send buffer, so that a stalled peer stops the sender quickly.
void small_send_buffer(qvplat::Socket& s) {
    const int bytes = 4096;
    ASSERT_EQ(::setsockopt(s.native(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
}

TEST(LinkDeadlines, SendLineToAPeerThatNeverReadsFailsAfterTenSeconds) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    small_send_buffer(c.sock);
    const std::string line(qvlink::max_line, 'x');
    std::int64_t took = -1;
    for (int i = 0; i < 8 && took < 0; ++i) {
        const std::int64_t t0 = mono_ms();
        if (!c.send_line(line)) took = mono_ms() - t0;
    }
    ASSERT_GE(took, 0) << "the peer never reads: a line must fail";
    EXPECT_GE(took, 9500);
    EXPECT_LT(took, 12000) << "one 10 s deadline, not one per partial send";
}

TEST(LinkDeadlines, SendAllToATricklingPeerEndsAtItsDeadline) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    small_send_buffer(c.sock);
    std::atomic<bool> stop{false};
    // Reads a little every 100 ms: every send makes progress, none finishes.
    std::thread reader([&] {
        while (!stop.load()) {
            server.read(16384, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_TRUE(qvplat::set_send_timeout(c.sock, 1000));
    const std::string bytes(64u << 20, 'y');
    const std::int64_t t0 = mono_ms();
    const bool sent = qvplat::send_all(c.sock, bytes.data(), bytes.size());
    const std::int64_t took = mono_ms() - t0;
    stop = true;
    reader.join();
    EXPECT_FALSE(sent);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
}

TEST(LinkDeadlines, ReceiveLineFromATricklingPeerEndsAtItsDeadline) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    std::atomic<bool> stop{false};
    // One byte every 100 ms, never a line feed.
    std::thread writer([&] {
        while (!stop.load()) {
            server.send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string line;
    const std::int64_t t0 = mono_ms();
    const bool got = c.recv_line(line, 1000);
    const std::int64_t took = mono_ms() - t0;
    stop = true;
    writer.join();
    EXPECT_FALSE(got);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 1600);
}

}  // namespace
