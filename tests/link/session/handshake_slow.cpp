// Handshakes that wait for their time limits: a peer that never speaks, one
// that never answers auth2, and an address that never answers the connect.
#include <gtest/gtest.h>

#include "link/handshake.h"
#include "link/policy.h"
#include "tests/link/support/link_env.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/raw_server.h"

namespace {

struct Timed {
    bool ok = true;
    int outcome = -99;
    std::int64_t ms = 0;
};

Timed attempt(qvtest::LinkEnv& env, qvlink::Conn& conn) {
    qvlink::Sess sess;
    Timed t;
    const std::int64_t t0 = qvtest::mono_ms();
    t.ok = qvlink::open_session(env.pairing, conn, sess, &t.outcome);
    t.ms = qvtest::mono_ms() - t0;
    EXPECT_EQ(sess.v3 | sess.v4, 0);
    return t;
}

TEST(LinkHandshakeSlow, SilentPeers) {
    for (bool after_auth2 : {false, true}) {
        SCOPED_TRACE(after_auth2 ? "silent after auth2" : "no hello");
        qvtest::LinkEnv env;
        qvpeer::LinkKnobs k;
        (after_auth2 ? k.silent_after_auth2 : k.silent) = true;
        qvpeer::Peer peer(k);
        env.serve(peer);
        qvlink::Conn conn;
        const Timed t = attempt(env, conn);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.outcome, qvlink::outcome::failed);
        EXPECT_GE(t.ms, qvlink::handshake_reply_ms - 50);
        EXPECT_LT(t.ms, qvlink::handshake_reply_ms + 10000);  // ends at all, with room for a loaded machine
        EXPECT_FALSE(conn.sock.valid());
        ASSERT_TRUE(peer.wait_finished(1, 5000));
        EXPECT_EQ(peer.records()[0].auth2.empty(), !after_auth2);
    }
}

TEST(LinkHandshakeSlow, AddressThatNeverAnswers) {
    QV_NEED_NETNS();
    qvtest::LinkEnv env;
    env.target(qvtest::black_hole, 47821);
    qvlink::Conn conn;
    const Timed t = attempt(env, conn);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.outcome, qvlink::outcome::failed);
    EXPECT_EQ(conn.refused, 0);
    EXPECT_GE(t.ms, qvlink::handshake_connect_ms - 50);
    EXPECT_LT(t.ms, qvlink::handshake_connect_ms + 10000);  // ends at all, with room for a loaded machine
}

}  // namespace
