// The control-link transport: which addresses it dials, how it tells a
// refusal from a time-out, and how it cuts the byte stream into lines.
#include "link/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/session.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/raw_server.h"

using qvtest::mono_ms;
using qvtest::RawServer;

namespace {

// A literal that does not parse marks the test as failed and is named in the message, but the test
// goes on.
std::uint32_t ip(const std::string& text) {
    std::uint32_t a = 0;
    EXPECT_TRUE(qvplat::parse_ipv4(text, a)) << text;
    return a;
}

TEST(LinkConn, LinkAddressRanges) {
    // link says whether the address may be dialled; priv is the expected lowest bit of its network
    // key.
    struct Case {
        const char* addr;
        bool link;
        bool priv;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},       {"127.255.255.255", true, false}, {"100.64.0.0", true, false},
        {"100.64.0.1", true, false},      {"100.127.255.255", true, false}, {"100.63.255.255", false, false},
        {"100.128.0.1", false, false},    {"10.0.0.0", true, true},         {"10.255.255.255", true, true},
        {"172.16.0.0", true, true},       {"172.31.255.255", true, true},   {"172.15.255.255", false, false},
        {"172.32.0.0", false, false},     {"192.168.0.1", true, true},      {"192.169.0.0", false, false},
        {"192.167.255.255", false, false}, {"8.8.8.8", false, false},       {"0.0.0.0", false, false},
        {"169.254.1.1", false, false},    {"255.255.255.255", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvlink::is_link_address(ip(c.addr)), c.link) << c.addr;
        EXPECT_EQ(qvlink::ipv4_net_key(ip(c.addr)) & 1u, c.priv ? 1u : 0u) << c.addr;
    }
    EXPECT_EQ(qvlink::accepted_cloud_ip.load(), 0u);
}

TEST(LinkConn, PublicAddressesFailBeforeAnySocket) {
    QV_NEED_NETNS();
    qvlink::Conn c;
    // Comparing the count of created sockets proves that the address check comes first; a connect
    // that merely failed would have raised it.
    const std::uint64_t before = qvplat::sockets_created();
    EXPECT_FALSE(c.connect("8.8.8.8", 47821, 2000));
    EXPECT_FALSE(c.connect("100.128.0.1", 47821, 2000));
    EXPECT_FALSE(c.connect("no such host.invalid", 47821, 2000));
    EXPECT_EQ(qvplat::sockets_created(), before);
    EXPECT_FALSE(c.sock.valid());
    // An address that is turned down locally must not look like a peer that refused.
    EXPECT_EQ(c.refused, 0);
}

TEST(LinkConn, ConnectsToEachAddressClass) {
    QV_NEED_NETNS();
    // Each address gets its own listener, on whatever port the server reports.
    for (const std::string& addr : {std::string("127.0.0.1"), qvtest::lan_addr, qvtest::remote_addr,
                                    std::string("10.77.0.2"), std::string("172.16.77.2")}) {
        RawServer server(addr);
        ASSERT_TRUE(server.ok()) << addr;
        qvlink::Conn c;
        ASSERT_TRUE(c.connect(addr, server.port(), 2000)) << addr;
        EXPECT_EQ(c.peer_addr, ip(addr));
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(c.send_line("{\"t\":\"x\"}"));
        // The object has 9 characters; the tenth byte is the line feed that send_line adds.
        EXPECT_EQ(server.read(10), "{\"t\":\"x\"}\n");
    }
}

TEST(LinkConn, RefusedPortSetsTheRefusedFlag) {
    QV_NEED_NETNS();
    int port = 0;
    {
        RawServer probe(qvtest::lan_addr);  // a port that was free a moment ago
        port = probe.port();
    }
    qvlink::Conn c;
    const std::int64_t t0 = mono_ms();
    EXPECT_FALSE(c.connect(qvtest::lan_addr, port, 2000));
    EXPECT_EQ(c.refused, 1);
    // A refusal has to be reported at once, well before the 2000 ms time-out would run out.
    EXPECT_LT(mono_ms() - t0, 1500);
    EXPECT_FALSE(c.sock.valid());
    EXPECT_EQ(c.peer_addr, 0u);
}

TEST(LinkConn, SilentAddressTimesOutWithoutRefusal) {
    QV_NEED_NETNS();
    qvlink::Conn c;
    // Set beforehand to show that connect resets the flag; otherwise a refusal from an earlier
    // attempt would be mistaken for the result of this one.
    c.refused = 1;
    const std::int64_t t0 = mono_ms();
    EXPECT_FALSE(c.connect(qvtest::black_hole, 47821, 300));
    const std::int64_t took = mono_ms() - t0;
    EXPECT_EQ(c.refused, 0);
    // The lower bound leaves 10 ms of slack against the 300 ms time-out.
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000);
    EXPECT_FALSE(c.sock.valid());
}

TEST(LinkConn, TwoLinesInOneReadAndCarriageReturnsStay) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    // Only the line feed separates lines and is removed. The carriage return belongs to the text,
    // so the caller gets "first\r".
    ASSERT_TRUE(server.send("first\r\nsecond\n"));
    server.close_client();
    std::string line;
    ASSERT_TRUE(c.recv_line(line, 2000));
    EXPECT_EQ(line, "first\r");
    // The peer has closed: the second line comes from the buffer alone.
    ASSERT_TRUE(c.recv_line(line, 2000));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(c.recv_line(line, 500));
}

TEST(LinkConn, ReceiveLineLengthLimit) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    // max_line counts the text without its line feed: exactly max_line characters pass, one more
    // makes recv_line fail.
    const std::string at_limit(qvlink::max_line, 'a');
    ASSERT_TRUE(server.send(at_limit + "\n" + std::string(qvlink::max_line + 1, 'b') + "\n"));
    std::string line;
    ASSERT_TRUE(c.recv_line(line, 3000));
    EXPECT_EQ(line.size(), qvlink::max_line);
    EXPECT_FALSE(c.recv_line(line, 3000));
}

TEST(LinkConn, SendLineLengthLimit) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    EXPECT_FALSE(c.send_line(""));
    EXPECT_FALSE(c.send_line(std::string(qvlink::max_line + 1, 'x')));
    ASSERT_TRUE(c.send_line(std::string(qvlink::max_line, 'y')));
    // The read begins at the first byte that ever reached the peer. Had either refused line left
    // anything on the wire, the first character would not be 'y' or the last would not be the line
    // feed.
    const std::string got = server.read(qvlink::max_line + 1);
    ASSERT_EQ(got.size(), qvlink::max_line + 1) << "nothing else was sent before";
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got[0], 'y');
}

TEST(LinkConn, PeerClosingMidLineKeepsThePartialBytes) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send("{\"t\":\"hel"));
    server.close_client();
    std::string line;
    EXPECT_FALSE(c.recv_line(line, 2000));
    // A line is handed over only when its line feed has arrived; until then the bytes wait in
    // rbuf, even after the peer has closed.
    EXPECT_EQ(c.rbuf, "{\"t\":\"hel");
    qvlink::close_socket(c.sock);
    EXPECT_FALSE(c.sock.valid());
    EXPECT_EQ(c.rbuf, "{\"t\":\"hel") << "closing keeps the buffer";
}

TEST(LinkConn, ReconnectDropsBytesOfTheEarlierConnection) {
    RawServer first, second;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", first.port(), 2000));
    ASSERT_TRUE(first.accept());
    // Closing a socket keeps the buffer, so connect has to empty it. Otherwise the next line would
    // read {"t":"status","li{"t":"hello"}, made of two connections.
    ASSERT_TRUE(first.send("{\"t\":\"status\",\"li"));
    first.close_client();
    std::string line;
    EXPECT_FALSE(c.recv_line(line, 2000));
    ASSERT_FALSE(c.rbuf.empty());

    ASSERT_TRUE(c.connect("127.0.0.1", second.port(), 2000));
    ASSERT_TRUE(second.accept());
    ASSERT_TRUE(second.send("{\"t\":\"hello\"}\n"));
    ASSERT_TRUE(c.recv_line(line, 2000));
    EXPECT_EQ(line, "{\"t\":\"hello\"}");
}

TEST(LinkConn, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    server.close_client();
    // The first send may still be taken; once the peer's reset is back, sends
    // fail. A send that raised SIGPIPE would end this program instead.
    bool failed = false;
    // Allows up to 200 sends with 5 ms between them, about a second for the peer's reset to come
    // back.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !c.send_line(std::string(1000, 'x'));
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(c.sock.valid()) << "the caller closes the socket";
}

TEST(LinkConn, ReceiveTimesOutOnASilentPeer) {
    RawServer server;
    qvlink::Conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), 2000));
    ASSERT_TRUE(server.accept());
    std::string line;
    const std::int64_t t0 = mono_ms();
    // Needs a time-out of its own, because the connection stays open and nothing else would end
    // the wait.
    EXPECT_FALSE(c.recv_line(line, 250));
    const std::int64_t took = mono_ms() - t0;
    EXPECT_GE(took, 240);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(c.sock.valid()) << "a failed receive leaves the socket to the caller";
}

}  // namespace
