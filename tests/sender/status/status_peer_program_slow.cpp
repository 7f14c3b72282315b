// The status loop against quorvane-peer as its own program, its answers
// steered through its status script.
#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "sender/status/status_link.h"
#include "tests/link/support/link_env.h"
#include "tests/link/support/peer_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsend;

// Runs the link against a peer in a separate process, where the answers cannot be set through a
// handler. The test rewrites the script file between passes instead, and reads the peer's \"got\"
// lines to see what arrived.
TEST(StatusPeerProgram, ScriptedAnswers) {
    qvtest::LinkEnv env;
    qvtest::TempDir dir("qv-peer-script");
    const auto script = dir.path / "status.json";
    // Written before the peer starts, so the first request already finds an answer.
    qvtest::put(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"yes\",\"service\":\"YouTube\"}\n");
    // Port 0 lets the system pick a free port, which peer.port() reports afterwards. The 32-byte
    // secret is handed over in hex so that both sides hold the same pairing.
    qvtest::PeerChild peer({"--listen", "127.0.0.1:0", "--status-script", script.string()},
                           {qv::hex_lower(env.secret.data(), 32)});
    ASSERT_TRUE(peer.started());
    // Has to come before the StatusLink is built below, as that is when the pairing is handed to
    // it.
    env.target("127.0.0.1", peer.port());

    SenderState st;
    double now = 10.0;
    StatusLinkDeps deps;
    deps.now = [&] { return now; };
    deps.sleep_ms = [](int) {};
    deps.unix_s = [] { return std::int64_t{1800000000}; };
    deps.read_test_request = [] { return std::string(); };
    deps.anticheat_running = [] { return false; };
    deps.anticheat_probe = [] { return 0; };
    deps.line = [](const std::string&) {};
    StatusLinkConfig cfg;
    cfg.inst = "abcdef12";
    StatusLink link(env.pairing, st, cfg, deps);
    ASSERT_TRUE(link.pass());
    // Compares both ends: the text the peer printed must be the very message the link says it
    // sent.
    EXPECT_EQ(peer.wait_line("got "), link.last_message());
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx.service, "YouTube");
        EXPECT_EQ(st.rx.ctl_link, 4);
    }
    qvtest::put(script, "{\"t\":\"status\",\"live\":\"no\",\"name\":\"Booth\"}\n");
    now += 2;
    ASSERT_TRUE(link.pass());
    // Also takes the second message's line out of the peer's output.
    EXPECT_FALSE(peer.wait_line("got ").empty());
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        EXPECT_EQ(st.rx.live, "no");
        EXPECT_EQ(st.rx_name, "Booth");
    }
    // Silent: no answer within 2 s is a link loss.
    qvtest::put(script, "silent\n");
    now += 2;
    ASSERT_TRUE(link.pass());
    std::lock_guard<std::mutex> lock(st.status_mu);
    EXPECT_EQ(st.rx.ctl_link, 0);
    // The failed pass ran at 14.0, yet the time stays at 12.0, that of the second answer: a loss
    // does not touch the time of the last reply.
    EXPECT_EQ(st.rx.last_reply_time, 12.0);
}

}  // namespace
