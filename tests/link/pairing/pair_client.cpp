// Pairing by code against quorvane-peer running as a child process, inside the
// private network namespace (so 192.168.77.2 is a real LAN address).
#include "link/pair_client.h"

#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "link/ask.h"
#include "link/conn.h"
#include "link/crypto.h"
#include "link/handshake.h"
#include "link/pair_file.h"
#include "platform/fault.h"
#include "platform/net/sockets.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/pair_env.h"
#include "tests/link/support/peer_child.h"
#include "tests/link/support/raw_server.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

constexpr const char* wrong_code_text = "That code doesn't match. Your streaming PC is showing a new one.";
constexpr const char* bad_answer_text = "The streaming PC's answer didn't check out";

// Counts milliseconds, since pair_failure_window_ms is added to it directly. Nothing sets it back
// between tests, so a test must take its own starting value and work with offsets from that.
std::atomic<std::uint64_t> fake_tick{1'000'000'000};
std::uint64_t fake_now() { return fake_tick.load(); }

class PairClient : public ::testing::Test {
protected:
    // The failure count and the clock belong to the process, not to the fixture. Without clearing
    // them, failures from one test would count towards the limit of three in the next.
    void SetUp() override {
        QV_NEED_NETNS();
        qvlink::pair_failures_clear();
        qvlink::set_pair_clock(nullptr);
    }
    void TearDown() override {
        qvlink::pair_failures_clear();
        qvlink::set_pair_clock(nullptr);
    }
    // Port 0 lets the system pick a free port, which the tests read back with peer.port(). The
    // extra arguments go last because a case may repeat an option: the long-name test gives a
    // second --name and expects that one to win.
    static std::vector<std::string> peer_args(std::vector<std::string> extra, const std::string& addr = qvtest::lan_addr) {
        std::vector<std::string> a = {"--listen", addr + ":0", "--pair-code", "123456", "--name", "STUDIO-PC",
                                      "--media-port", "9123"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Pairs with the given peer; the out pairing stays untouched on failure.
    std::string pair(qvtest::PeerChild& peer, const std::string& code, qvlink::Pairing& out, std::string& reason,
                     const std::string& host = qvtest::lan_addr) {
        return qvlink::pair_with_code(host, peer.port(), code, out, 0, &reason);
    }
    qvtest::PairEnv env_;
};

TEST_F(PairClient, PairsAndThePeerAcceptsSessionsForThePairing) {
    qvtest::PeerChild peer(peer_args({}));
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.wait_line("pair-code "), "123456");

    std::string name, reason;
    ASSERT_EQ(qvlink::run_pairing_operation(qvtest::lan_addr, peer.port(), "123456", &name, &reason), "");
    EXPECT_EQ(reason, "");
    EXPECT_EQ(name, "STUDIO-PC");

    // Saved in the protected file, with the same secret on both sides.
    const qvlink::Pairing p = qvlink::load_pairing();
    ASSERT_TRUE(p.paired);
    // The kid is derived from the secret, so equal kids on both sides show equal secrets without
    // the peer having to print its own.
    EXPECT_EQ(peer.wait_line("paired "), p.kid);
    EXPECT_EQ(p.kid, qvlink::kid_of_secret(p.secret.data()));
    EXPECT_EQ(p.host, qvtest::lan_addr);
    EXPECT_EQ(p.name, "STUDIO-PC");
    EXPECT_EQ(p.control_port, peer.port());
    EXPECT_EQ(p.media_port, 9123);
    EXPECT_EQ(p.expiry, 0);

    qvlink::Conn conn;
    qvlink::Sess sess;
    int outcome = 0;
    ASSERT_TRUE(qvlink::open_session(p, conn, sess, &outcome));
    EXPECT_EQ(outcome, 4);
    qvlink::close_socket(conn.sock);

    std::string reply, error;
    ASSERT_TRUE(qvlink::ask_streaming_pc("{\"t\":\"echo\",\"seq\":7}", reply, &error)) << error;
    EXPECT_EQ(reply, "{\"t\":\"echo\",\"seq\":7}");
}


TEST_F(PairClient, LongPeerNameIsKeptAndGivenBackOnAWholeCharacter) {
    std::string e40, e31;
    // Each of these characters takes two bytes in UTF-8. The peer is given 40 of them, 80 bytes,
    // and 31 of them, 62 bytes, must remain: a plain cut at 63 bytes would leave the first half of
    // the 32nd.
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
    for (int i = 0; i < 31; ++i) e31 += "\xC3\xA9";
    qvtest::PeerChild peer(peer_args({"--name", e40}));
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.wait_line("pair-code "), "123456");

    std::string name, reason;
    ASSERT_EQ(qvlink::run_pairing_operation(qvtest::lan_addr, peer.port(), "123456", &name, &reason), "");
    EXPECT_EQ(name, e31);
    EXPECT_EQ(qvlink::load_pairing().name, e31);
}
TEST_F(PairClient, OutPairingOfADirectCall) {
    qvtest::PeerChild peer(peer_args({}));
    ASSERT_TRUE(peer.started());
    qvlink::Pairing p;
    std::string reason;
    ASSERT_EQ(pair(peer, "123456", p, reason), "");
    EXPECT_TRUE(p.paired);
    // A fresh pairing is labelled with its address. Once saved and loaded again the label is the
    // peer's name, so the two must not be compared field by field.
    EXPECT_EQ(p.label, qvtest::lan_addr);
    EXPECT_EQ(p.kid, peer.wait_line("paired "));
    // Nothing was saved by the call itself.
    EXPECT_TRUE(qvlink::pairing_file_missing());
}

// The typed 129456 and the real 123456 agree in their first two digits. Exchanges 1 and 2
// therefore open, the third proof fails and the peer reports 3 proofs and 2 opens; the last three
// digits are not tried.
TEST_F(PairClient, WrongThirdDigitFailsAfterTwoOpensAndTheCodeRotates) {
    qvtest::PeerChild peer(peer_args({}));
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.wait_line("pair-code "), "123456");
    qvlink::Pairing p;
    p.name = "untouched";
    std::string reason;
    EXPECT_EQ(pair(peer, "129456", p, reason), wrong_code_text);
    EXPECT_EQ(reason, "code");
    EXPECT_EQ(p.name, "untouched");
    EXPECT_FALSE(p.paired);
    EXPECT_EQ(peer.wait_line("pair-attempt "), "abandoned proofs 3 opens 2");
    const std::string next = peer.wait_line("pair-code ", 5000);
    EXPECT_EQ(next.size(), 6u);
    EXPECT_NE(next, "123456");
    // The old code no longer works; the new one does.
    EXPECT_EQ(pair(peer, "123456", p, reason), wrong_code_text);
    // The failed try with the old code has made the peer rotate again, so the value in next is out
    // of date and the newest line must be read.
    const std::string third = peer.wait_line("pair-code ", 5000);
    EXPECT_EQ(pair(peer, third, p, reason), "");
    // A success does not wipe earlier failures: the two wrong tries still count. One more would
    // have reached the limit that the next test checks.
    EXPECT_EQ(qvlink::pair_failures_count(), 2u);
}

TEST_F(PairClient, ThreeWrongCodesStopAttemptsForTenMinutes) {
    qvlink::set_pair_clock(&fake_now);
    const std::uint64_t t0 = fake_tick.load();
    qvtest::PeerChild peer(peer_args({}));
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.wait_line("pair-code "), "123456");
    qvlink::Pairing p;
    std::string reason;
    std::string code;
    // The failures fall at t0, t0 + 1000 and t0 + 2000. The spacing matters at the end, where the
    // first must drop out of the window while the other two stay in it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pair(peer, "999999", p, reason), wrong_code_text);
        EXPECT_EQ(reason, "code");
        // Let the stand-in finish the attempt and show its next code, or the
        // next attempt finds it still busy.
        EXPECT_FALSE(peer.wait_line("pair-attempt ").empty());
        code = peer.wait_line("pair-code ", 5000);
        fake_tick += 1000;
    }
    const std::uint64_t sockets = qvplat::sockets_created();
    EXPECT_EQ(pair(peer, "123456", p, reason),
              "If the code was right, something on this network is interfering. Try again in 10 minutes, on a "
              "network you trust.");
    EXPECT_EQ(reason, "");
    EXPECT_EQ(qvplat::sockets_created(), sockets);

    // Once the first failure is more than ten minutes old, attempts are allowed again.
    fake_tick = t0 + qvlink::pair_failure_window_ms;
    // At exactly the window's length the first failure still counts, so three remain and the
    // attempt is refused. One millisecond later two remain and the attempt goes through. That also
    // shows that refused attempts add no failures, or the limit would still be reached.
    EXPECT_NE(pair(peer, "123456", p, reason).find("interfering"), std::string::npos);
    fake_tick = t0 + qvlink::pair_failure_window_ms + 1;
    EXPECT_EQ(pair(peer, code, p, reason), "");
    EXPECT_TRUE(p.paired);
    const auto summary = peer.finish();
    std::size_t conns = 0;
    for (const auto& l : summary) conns += l.rfind("conn ", 0) == 0;
    EXPECT_EQ(conns, 4u);  // the refused attempts never connected
}

TEST_F(PairClient, LanPeerWithoutVersion3IsAskedToUpdate) {
    qvtest::PeerChild lan(peer_args({"--offer", "v2"}));
    ASSERT_TRUE(lan.started());
    qvlink::Pairing p;
    std::string reason;
    EXPECT_EQ(pair(lan, "123456", p, reason), "Update Quorvane on the streaming PC to pair over your home network.");
    EXPECT_EQ(reason, "");

    // The same hello from loopback goes on to the pairing steps.
    qvtest::PeerChild local(peer_args({"--offer", "v2"}, "127.0.0.1"));
    ASSERT_TRUE(local.started());
    EXPECT_EQ(pair(local, "123456", p, reason, "127.0.0.1"), "");
    EXPECT_TRUE(p.paired);
}

TEST_F(PairClient, RefusalsOfThePeer) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        std::string reason;
    };
    const std::string nocode = "The streaming PC isn't showing a code right now. Open pairing there first.";
    // The port cases lie just below and well above the range 1 to 65535, and both are treated like
    // a bad final proof. In the last case the code is typed correctly but the peer's fifth proof
    // is wrong. The client can't tell that from a mistyped code, hence the same text and reason.
    const Case cases[] = {
        {{"--pair-busy"}, "Another PC is pairing with the streaming PC right now. Try again in a moment.", ""},
        {{"--pair-closed"}, nocode, "nocode"},
        {{"--no-pairing"}, nocode, "nocode"},
        {{"--pair-close-at", "3"}, "The streaming PC closed pairing. Open it there again.", "expired"},
        {{"--pair-bad-fin"}, bad_answer_text, ""},
        {{"--pair-done-port", "0"}, bad_answer_text, ""},
        {{"--pair-done-port", "70000"}, bad_answer_text, ""},
        {{"--pair-wrong-proof-at", "5"}, wrong_code_text, "code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        qvlink::pair_failures_clear();
        qvtest::PeerChild peer(peer_args(c.args));
        ASSERT_TRUE(peer.started());
        qvlink::Pairing p;
        // The call must set the reason even when it has none to give: a caller that reuses the
        // string would otherwise act on the word from an earlier attempt.
        std::string reason = "stale";
        EXPECT_EQ(pair(peer, "123456", p, reason), c.text);
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(p.paired);
    }
}

TEST_F(PairClient, FailuresBeforeAnyConnection) {
    const std::uint64_t sockets = qvplat::sockets_created();
    qvlink::Pairing p;
    std::string reason;
    EXPECT_EQ(qvlink::pair_with_code(qvtest::lan_addr, 47821, "12345", p, 0, &reason), "Type all 6 digits");
    EXPECT_EQ(qvlink::pair_with_code(qvtest::lan_addr, 47821, "1234567", p, 0, &reason), "Type all 6 digits");
    EXPECT_EQ(qvlink::pair_with_code(qvtest::lan_addr, 47821, "123456", p, 1900000000, &reason),
              "This cloud link is invalid or expired.");
    EXPECT_EQ(qvlink::pair_with_code("8.8.8.8", 47821, "123456", p, 0, &reason),
              "Quorvane can't connect to that address. Type the address your streaming PC shows in its Quorvane "
              "panel.");
    EXPECT_EQ(reason, "range");
    EXPECT_EQ(qvlink::pair_with_code("100.128.0.1", 47821, "123456", p, 0, &reason).substr(0, 28),
              "Quorvane can't connect to th");
    EXPECT_EQ(reason, "range");
    // Names under .invalid are reserved and do not resolve, so the lookup fails on any network.
    // The attempt ends there, before a socket for the connection is made.
    EXPECT_EQ(qvlink::pair_with_code("studio.invalid", 47821, "123456", p, 0, &reason),
              "Your network doesn't know \"studio.invalid\". Type the address your streaming PC shows in its "
              "Quorvane panel instead.");
    EXPECT_EQ(reason, "name");
    EXPECT_EQ(qvplat::sockets_created(), sockets);
    EXPECT_FALSE(p.paired);
}

// Answers the real stand-in never gives, played line by line by a bare
// server: each one ends the attempt with its text, no reason word and no
// failed attempt counted.
TEST_F(PairClient, MalformedAnswersOfTheStreamingPc) {
    // A real key pair is needed, because the client rejects a public key that is not on the curve
    // and the cases for later steps would stop at the key exchange.
    qvlink::EcdhPair theirs;
    ASSERT_TRUE(qvlink::ecdh_keypair_create(theirs));
    const std::string pub = "{\"t\":\"p2.pub\",\"pub\":\"" + qv::hex_lower(theirs.pub, 64) + "\"}";
    const std::string hello = "{\"t\":\"hello\",\"v\":2,\"v3\":1,\"pairing\":1}";
    // 64 hex digits is the length of a proof, though the value proves nothing. The cases that use
    // it in full go wrong by exchange number or message order, and dropping one digit gives the
    // 63-digit case.
    const std::string proof64 = std::string(64, 'a');
    struct Case {
        const char* what;
        std::string hello;
        std::string after_start;   // sent after p2.start ("" = nothing)
        std::string after_commit;  // sent after p2.c ("" = nothing)
        const char* fault;         // armed for the one call (nullptr = none)
        std::string text;
    };
    // An empty after_start or after_commit marks the point where the client should already have
    // given up. The key of 128 ones has the right length and digits but is no point of the curve,
    // so it passes a check of the form and fails one of the value.
    const Case cases[] = {
        {"not a hello", "{\"t\":\"helo\",\"v\":2,\"pairing\":1}", "", "", nullptr, "The streaming PC didn't answer"},
        {"hello of version 3", "{\"t\":\"hello\",\"v\":3,\"pairing\":1}", "", "", nullptr,
         "Your streaming PC needs the new Quorvane. Update it, then pair again."},
        {"no key pair", hello, "", "", "crypto.ecdh.generate", "Crypto unavailable"},
        {"127-digit key", hello, "{\"t\":\"p2.pub\",\"pub\":\"" + qv::hex_lower(theirs.pub, 64).substr(1) + "\"}", "",
         nullptr, "Pairing failed (key exchange)"},
        {"key off the curve", hello, "{\"t\":\"p2.pub\",\"pub\":\"" + std::string(128, '1') + "\"}", "", nullptr,
         "Pairing failed (key exchange)"},
        {"other answer to p2.start", hello, "{\"t\":\"p2.wait\"}", "", nullptr, "Pairing failed (key exchange)"},
        {"proof of exchange 2 first", hello, pub, "{\"t\":\"p2.r\",\"i\":2,\"p\":\"" + proof64 + "\"}", nullptr,
         "Pairing failed"},
        {"63-digit proof", hello, pub, "{\"t\":\"p2.r\",\"i\":1,\"p\":\"" + proof64.substr(1) + "\"}", nullptr,
         "Pairing failed"},
        {"done before the proofs", hello, pub,
         "{\"t\":\"p2.done\",\"name\":\"X\",\"media_port\":9010,\"fin\":\"" + proof64 + "\"}", nullptr,
         "Pairing failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::RawServer server("127.0.0.1");
        ASSERT_TRUE(server.ok());
        // The script needs its own thread because pair_with_code blocks until the attempt ends. It
        // captures server and c by reference, so it has to be joined within this round. No ASSERT
        // may stand between here and the join: returning early would destroy a joinable thread and
        // end the process.
        std::thread play([&] {
            if (!server.accept(5000) || !server.send(c.hello + "\n")) return;
            std::string line;
            if (!server.read_line(line, 5000) || c.after_start.empty()) return;
            if (!server.send(c.after_start + "\n") || !server.read_line(line, 5000) || c.after_commit.empty()) return;
            server.send(c.after_commit + "\n");
            server.read_line(line, 5000);  // until the client closes
        });
        // Armed after the server's own key pair was made, so the fault hits the client's key
        // generation.
        if (c.fault) qvplat::fault::set(c.fault, 1);
        qvlink::Pairing p;
        p.name = "untouched";
        std::string reason = "stale";
        EXPECT_EQ(qvlink::pair_with_code("127.0.0.1", server.port(), "123456", p, 0, &reason), c.text);
        qvplat::fault::clear_all();
        play.join();
        EXPECT_EQ(reason, "");
        EXPECT_EQ(p.name, "untouched");
        EXPECT_FALSE(p.paired);
        EXPECT_EQ(qvlink::pair_failures_count(), 0u);
    }
}

}  // namespace
