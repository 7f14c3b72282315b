// Pairing failures that take their full waiting time: a peer that goes
// silent, a refused port and an address that never answers.
#include "link/pair_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/link/support/net_env.h"
#include "tests/link/support/pair_env.h"
#include "tests/link/support/peer_child.h"

namespace {

class PairClientSlow : public ::testing::Test {
protected:
    void SetUp() override {
        QV_NEED_NETNS();
        qvlink::pair_failures_clear();
    }
    qvtest::PairEnv env_;
};

TEST_F(PairClientSlow, SilentPeer) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        // The time limit the case must use up, taken from the client's own constants so that the
        // test follows when they change.
        int wait_ms;
    };
    // The same silence gets different texts by how far the exchange had come: before the hello, in
    // the middle, and when the closing answer is due. The first waits for the hello limit, the
    // other two for the reply limit.
    const Case cases[] = {
        {{"--silent"}, "The streaming PC didn't answer", qvlink::pair_hello_ms},
        {{"--pair-silent"}, "The streaming PC stopped answering", qvlink::pair_reply_ms},
        {{"--pair-silent-done"}, "Pairing failed", qvlink::pair_reply_ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"--listen", qvtest::lan_addr + ":0", "--pair-code", "123456"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        qvtest::PeerChild peer(args);
        ASSERT_TRUE(peer.started());
        qvlink::Pairing p;
        std::string reason;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(qvlink::pair_with_code(qvtest::lan_addr, peer.port(), "123456", p, 0, &reason), c.text);
        // The lower bound shows that the client waited rather than gave up at once; 100 ms are
        // allowed for timer differences.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.wait_ms - 100));
        EXPECT_EQ(reason, "");
        EXPECT_FALSE(p.paired);
    }
}

TEST_F(PairClientSlow, RefusedAndUnreachable) {
    qvlink::Pairing p;
    std::string reason;
    EXPECT_EQ(qvlink::pair_with_code(qvtest::lan_addr2, 47999, "123456", p, 0, &reason),
              "Found that PC, but Quorvane isn't answering there. Open OBS and the Quorvane dock on your streaming "
              "PC.");
    EXPECT_EQ(reason, "refused");
    // The expected text contains this address, so it has to change together with black_hole.
    // Unlike the refused port above, nothing comes back here and the attempt ends by time.
    EXPECT_EQ(qvlink::pair_with_code(qvtest::black_hole, 47821, "123456", p, 0, &reason),
              "Can't reach 10.66.0.2. Same home network? Check the streaming PC is on and OBS is open, and that both "
              "PCs are on the same Wi-Fi or router (not a guest network). Using Tailscale? Check it's on, on both "
              "PCs.");
    EXPECT_EQ(reason, "timeout");
}

}  // namespace
