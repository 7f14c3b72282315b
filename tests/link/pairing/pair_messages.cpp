// The exact lines the pairing client writes, seen by an in-process responder
// on loopback, and the stand-in letting go of clients that stop talking.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes/hex.h"
#include "common/ids.h"
#include "link/crypto.h"
#include "link/conn.h"
#include "link/pair_client.h"
#include "peer/pair_responder.h"
#include "peer/peer.h"
#include "platform/net/sockets.h"

namespace {

TEST(PairMessages, ClientLinesHaveTheirExactShape) {
    qvlink::pair_failures_clear();
    std::uint32_t lo = 0;
    ASSERT_TRUE(qvplat::parse_ipv4("127.0.0.1", lo));
    qvplat::Socket listener = qvplat::listen_tcp(lo, 0, 4);
    ASSERT_TRUE(listener.valid());
    const int port = qvplat::local_port(listener);

    qvpeer::PairResponder responder;
    ASSERT_TRUE(responder.set_code("402913"));
    std::vector<std::string> seen;
    bool installed = false;
    std::thread server([&] {
        qvlink::Conn c;
        c.sock = qvplat::accept_conn(listener, 5000);
        if (!c.sock.valid()) return;
        c.send_line("{\"t\":\"hello\",\"v\":2,\"pairing\":1}");
        std::string first;
        if (!c.recv_line(first, 5000)) return;
        seen.push_back(first);
        responder.serve(
            c, first,
            [&](std::string& line) {
                if (!c.recv_line(line, 5000)) return false;
                seen.push_back(line);
                return true;
            },
            [&](const std::uint8_t*) { installed = true; });
    });

    qvlink::Pairing p;
    std::string reason;
    EXPECT_EQ(qvlink::pair_with_code("127.0.0.1", port, "402913", p, 0, &reason), "");
    server.join();
    EXPECT_TRUE(installed);
    EXPECT_EQ(p.name, "STUDIO-PC");
    EXPECT_EQ(p.host, "127.0.0.1");

    const std::string me = qvlink::clean_peer_name(qv::computer_name());
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\{"t":"p2\.start","v":2,"pub":"[0-9a-f]{128}"\})")))
        << seen[0];
    EXPECT_TRUE(std::regex_match(seen[1], std::regex(R"(\{"t":"p2\.c","i":1,"c":"[0-9a-f]{64}"\})"))) << seen[1];
    for (int r = 1; r <= 5; ++r) {
        const std::regex shape("\\{\"t\":\"p2\\.o\",\"i\":" + std::to_string(r) +
                               ",\"n\":\"[0-9a-f]{32}\",\"c\":\"[0-9a-f]{64}\"\\}");
        EXPECT_TRUE(std::regex_match(seen[1 + r], shape)) << seen[1 + r];
    }
    EXPECT_TRUE(std::regex_match(
        seen[7], std::regex(R"(\{"t":"p2\.o","i":6,"n":"[0-9a-f]{32}","name":"[^"\\]{1,63}","fin":"[0-9a-f]{64}"\})")))
        << seen[7];
    EXPECT_NE(seen[7].find(",\"name\":\"" + me + "\","), std::string::npos) << seen[7];
}

// A client that connects and then says nothing (before auth2, or in the
// middle of a pairing attempt) does not hold a thread of the stand-in until
// it stops: the connection ends once the line wait has passed.
TEST(PairMessages, StandInDropsClientsThatStopTalking) {
    qvpeer::LinkKnobs knobs;
    knobs.pairing_code = true;
    knobs.line_wait_ms = 300;
    qvpeer::Peer peer(knobs);
    ASSERT_TRUE(peer.start());

    qvlink::Conn mute;
    ASSERT_TRUE(mute.connect("127.0.0.1", peer.port(), 2000));
    std::string hello;
    ASSERT_TRUE(mute.recv_line(hello, 2000));
    ASSERT_TRUE(peer.wait_finished(1, 5000));
    EXPECT_EQ(peer.records().at(0).result, "no-auth2");

    qvlink::Conn stalled;
    ASSERT_TRUE(stalled.connect("127.0.0.1", peer.port(), 2000));
    ASSERT_TRUE(stalled.recv_line(hello, 2000));
    qvlink::EcdhPair mine;
    ASSERT_TRUE(qvlink::ecdh_keypair_create(mine));
    ASSERT_TRUE(stalled.send_line("{\"t\":\"p2.start\",\"v\":2,\"pub\":\"" + qv::hex_lower(mine.pub, 64) + "\"}"));
    std::string pub;
    ASSERT_TRUE(stalled.recv_line(pub, 2000));
    EXPECT_EQ(pub.rfind("{\"t\":\"p2.pub\"", 0), 0u) << pub;
    ASSERT_TRUE(peer.wait_finished(2, 5000));
    EXPECT_EQ(peer.records().at(1).result, "pair-abandoned");
    // The stand-in closed its end: the client sees the connection end.
    std::string more;
    EXPECT_FALSE(stalled.recv_line(more, 2000));
    peer.stop();
}

}  // namespace
