// A Streaming PC that accepts the session but never answers: the one-shot
// request gives up after its 12 seconds.
#include "link/ask.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/bytes/hex.h"
#include "link/pair_file.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/pair_env.h"
#include "tests/link/support/peer_child.h"

namespace {

TEST(AskSlow, NoAnswerWithinTwelveSeconds) {
    QV_NEED_NETNS();
    qvtest::PairEnv env;
    // 32 bytes of 0x77, given to the peer and stored in the pairing, so the handshake succeeds and
    // only the answer is missing.
    const std::string hex(64, '7');
    qvtest::PeerChild peer({"--listen", qvtest::lan_addr + ":0"}, {hex});
    ASSERT_TRUE(peer.started());
    qvlink::Pairing p;
    ASSERT_TRUE(qv::hex_to_bytes(hex, p.secret.data(), 32));
    p.host = qvtest::lan_addr;
    p.control_port = peer.port();
    p.paired = true;
    qvlink::PairFile pf;
    ASSERT_EQ(qvlink::read_pair_file(pf), "");
    ASSERT_EQ(qvlink::save_pairing(p, pf), "");

    std::string reply, error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"mute\"}", reply, &error));
    // Allows 100 ms of slack: with a wait of 12000 ms, at least 11900 must have passed. An early
    // failure, such as a refused connection, would end sooner and carry another text.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(qvlink::ask_reply_ms - 100));
    EXPECT_EQ(error, "Your streaming PC didn't answer in time. Check that OBS is open there, then try again.");
}

}  // namespace
