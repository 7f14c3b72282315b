// Sessions against quorvane-peer running as a separate program.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/bytes/hex.h"
#include "link/handshake.h"
#include "link/policy.h"
#include "tests/link/support/link_env.h"
#include "tests/link/support/peer_process.h"

namespace {

// Each test gets its own LinkEnv, and with it a random secret, a data folder and a simulated
// machine, so nothing a session stores reaches the next test. The child learns the same secret as
// hex text through secret().
class LinkPeerProgram : public ::testing::Test {
protected:
    qvtest::LinkEnv env;

    std::string secret() const { return qv::hex_lower(env.secret.data(), 32); }
    // Returns the outcome code instead of the bool, because the tests tell refusals apart by it.
    // The start value -99 shows up in a failed comparison if open_session never wrote an outcome.
    int attempt(qvtest::PeerProcess& peer, qvlink::Conn& conn, qvlink::Sess& sess) {
        env.target("127.0.0.1", peer.port());
        int outcome = -99;
        qvlink::open_session(env.pairing, conn, sess, &outcome);
        return outcome;
    }
};

TEST_F(LinkPeerProgram, Version4SessionRunsThousandsOfFrames) {
    qvtest::PeerProcess peer({}, {secret()});
    ASSERT_TRUE(peer.ok());
    qvlink::Conn conn;
    qvlink::Sess sess;
    ASSERT_EQ(attempt(peer, conn, sess), 4);
    // The number changes with every frame, so a late or repeated answer cannot pass: at i = 7 an
    // answer still carrying 6 fails the comparison.
    for (int i = 1; i <= 5000; ++i) {
        const std::string seq = std::to_string(i);
        ASSERT_EQ(qvtest::ask(conn, sess, "{\"t\":\"echo\",\"seq\":" + seq + "}"), "{\"t\":\"echo\",\"seq\":" + seq + "}")
            << "frame " << i;
    }
    conn.sock.close();
    EXPECT_EQ(peer.finish(), "conn 1 version 4 result closed requests 5000\n");
}

TEST_F(LinkPeerProgram, VersionsAndRefusals) {
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        // nullopt removes the LinkV4 value, while 0u writes an explicit zero; the two are
        // different states.
        std::optional<std::uint32_t> link_v4;
        int want;
        const char* peer_says;
    };
    const Case cases[] = {
        {"v2", {"--offer", "v2"}, std::nullopt, 2, "conn 1 version 2 result closed requests 1\n"},
        {"v3", {"--offer", "v3"}, std::nullopt, 3, "conn 1 version 3 result closed requests 1\n"},
        {"upgrade demand", {"--require-v4"}, 0u, qvlink::outcome::upgrade_demanded,
         "conn 1 version 3 result upgrade requests 0\n"},
        {"forged upgrade demand", {"--require-v4", "--corrupt-upgrade-mac"}, 0u, qvlink::outcome::failed,
         "conn 1 version 3 result upgrade requests 0\n"},
        {"bad auth2.ok MAC", {"--corrupt-ok-mac"}, std::nullopt, qvlink::outcome::failed,
         "conn 1 version 4 result closed requests 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A session can leave state behind that changes the next outcome, as
        // OlderOfferAfterVersion4IsRefused shows, so each case builds its own world and leaves the
        // fixture's env and attempt() aside.
        qvtest::LinkEnv fresh;
        // One second before the cutoff, the v2 case is still expected to open. The destructor of
        // fresh puts the real clock back after each case.
        fresh.pin_clock(qvlink::v2_cutoff_unix - 1);
        fresh.set_link_v4(c.link_v4);
        qvtest::PeerProcess peer(c.flags, {qv::hex_lower(fresh.secret.data(), 32)});
        ASSERT_TRUE(peer.ok());
        fresh.target("127.0.0.1", peer.port());
        qvlink::Conn conn;
        qvlink::Sess sess;
        int outcome = -99;
        qvlink::open_session(fresh.pairing, conn, sess, &outcome);
        EXPECT_EQ(outcome, c.want);
        // Outcomes from 2 up are the version of an open session. This single request is the
        // "requests 1" in the summaries of the v2 and v3 cases; the refused cases expect 0.
        if (outcome >= 2) {
            const std::string answer = qvtest::ask(conn, sess, "{\"t\":\"status\"}");
            EXPECT_NE(answer.find("\"of\":\"status\""), std::string::npos) << answer;
        }
        conn.sock.close();
        EXPECT_EQ(peer.finish(), c.peer_says);
    }
}

// Both peers share env, and that carries the memory of the version 4 session. The same v3 offer
// opens a version 3 session in VersionsAndRefusals, where the world is fresh. The inner scope ends
// the first peer and its connection before the second starts.
TEST_F(LinkPeerProgram, OlderOfferAfterVersion4IsRefused) {
    {
        qvtest::PeerProcess peer({}, {secret()});
        qvlink::Conn conn;
        qvlink::Sess sess;
        ASSERT_EQ(attempt(peer, conn, sess), 4);
    }
    qvtest::PeerProcess peer({"--offer", "v3"}, {secret()});
    qvlink::Conn conn;
    qvlink::Sess sess;
    EXPECT_EQ(attempt(peer, conn, sess), qvlink::outcome::older_offer);
    EXPECT_EQ(peer.finish(), "conn 1 version 0 result no-auth2 requests 0\n");
}

TEST_F(LinkPeerProgram, RefusesBadOptions) {
    qvtest::PeerProcess none({"--offer", "v9"}, {std::string(64, 'a')});
    EXPECT_FALSE(none.ok());
    // The first secret is well formed, so this shows that one bad entry is enough to reject the
    // whole list.
    qvtest::PeerProcess short_secret({}, {std::string(64, 'a'), "abcd"});
    EXPECT_FALSE(short_secret.ok());
    qvtest::PeerProcess no_secret({});
    EXPECT_FALSE(no_secret.ok());
    // A secret on the command line would be visible to every local process.
    qvtest::PeerProcess in_argv({"--secret", std::string(64, 'a')});
    EXPECT_FALSE(in_argv.ok());
}

// Neither the command line nor the environment of the running peer shows the
// secret to other local processes.
TEST_F(LinkPeerProgram, SecretIsNotLeftInTheProcessTables) {
    qvtest::PeerProcess peer({}, {secret()});
    ASSERT_TRUE(peer.ok());
    const std::pair<const char*, const char*> tables[] = {{"cmdline", "quorvane-peer"},
                                                          {"environ", "QUORVANE_PEER_SECRETS="}};
    for (const auto& [table, expected] : tables) {
        const std::string path = "/proc/" + std::to_string(peer.pid()) + "/" + table;
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Finding the expected text first proves that the table was really read; an empty read
        // would otherwise satisfy the check for the missing secret.
        EXPECT_NE(text.find(expected), std::string::npos) << table;
        EXPECT_EQ(text.find(secret()), std::string::npos) << table;
    }
}

TEST_F(LinkPeerProgram, AcceptsEverySecretOfTheList) {
    // The matching secret stands second, so a peer that tried only the first entry would fail
    // here.
    qvtest::PeerProcess peer({}, {std::string(64, 'b'), secret()});
    ASSERT_TRUE(peer.ok());
    qvlink::Conn conn;
    qvlink::Sess sess;
    EXPECT_EQ(attempt(peer, conn, sess), 4);
}

}  // namespace
