// The hello/auth2 handshake against the Streaming-PC stand-in (in process):
// the version chosen, the checks on every message, the refusals and their
// outcome codes, and a long version-4 session across key epochs.
#include "link/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "link/policy.h"
#include "platform/keys/crypto.h"
#include "platform/fault.h"
#include "platform/process/process.h"
#include "platform/net/sockets.h"
#include "tests/link/support/hexbytes.h"
#include "tests/link/support/link_env.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/raw_server.h"
#include "tests/link/support/ref_crypto.h"
#include "tests/support/pipe_text.h"

using qvlink::outcome::bad_v4_offer;
using qvlink::outcome::failed;
using qvlink::outcome::older_offer;
using qvlink::outcome::upgrade_demanded;
using qvlink::outcome::v4_switched_off;

namespace {

// One second short of the limit. Version 2 is accepted at this time and refused at the limit
// itself, so the two pinned clocks together fix the boundary to the exact second.
constexpr std::int64_t before_cutoff = qvlink::v2_cutoff_unix - 1;

// The outcome starts at -99, which no test expects, so a call that returns without writing its
// outcome shows up as a mismatch instead of passing by chance.
struct Attempt {
    bool ok = false;
    int outcome = -99;
};

// One session attempt on a connection and session state of its own.
struct Opened {
    // The order of these members matters. They are initialised in declaration order, and the
    // initialiser of ok runs the whole session attempt on conn, sess and outcome. If ok stood
    // first, the call would use objects not yet constructed, and the default of -99 would then
    // overwrite the result.
    qvlink::Conn conn;
    qvlink::Sess sess;
    int outcome = -99;
    bool ok;
    explicit Opened(const qvlink::Pairing& p) : ok(qvlink::open_session(p, conn, sess, &outcome)) {}
};

// The session is empty and the connection closed, as after any failure.
void expect_closed_and_empty(const qvlink::Conn& conn, const qvlink::Sess& sess) {
    EXPECT_FALSE(conn.sock.valid());
    EXPECT_EQ(qv::hex_lower(sess.key, 32), std::string(64, '0'));
    EXPECT_EQ(sess.v3, 0);
    EXPECT_EQ(sess.v4, 0);
    EXPECT_FALSE(sess.send_dir.ready);
    EXPECT_FALSE(sess.recv_dir.ready);
}

// One environment, connection and session serve a whole test, so a second open() starts with
// whatever the first one left, including the markers stored for the pairing. Tests that loop over
// a table build a new LinkEnv per row instead, because a marker left by one row would change the
// result of the next.
class LinkHandshake : public ::testing::Test {
protected:
    qvtest::LinkEnv env;
    qvlink::Conn conn;
    qvlink::Sess sess;

    Attempt open() {
        Attempt a;
        a.ok = qvlink::open_session(env.pairing, conn, sess, &a.outcome);
        return a;
    }

    void expect_clean_failure() { expect_closed_and_empty(conn, sess); }

    // What the peer saw of its only (or last) connection.
    qvpeer::ConnRecord last_record(qvpeer::Peer& peer, std::size_t n = 1) {
        // The record is read only after n connections have finished on the peer's side; a test
        // that opens twice against one peer passes 2. If there is no record, a default one is
        // returned, because back() on an empty vector is undefined.
        EXPECT_TRUE(peer.wait_finished(n, 5000));
        const auto r = peer.records();
        return r.empty() ? qvpeer::ConnRecord{} : r.back();
    }
};

// The answer is built anew from the number read out of the request, so an equal answer shows that
// this very request was opened and parsed by the peer, not merely that some reply came back.
qvpeer::Handler echo() {
    return [](const std::string& request) -> std::optional<std::string> {
        return "{\"t\":\"echo\",\"seq\":" + std::to_string(qv::json_field_int(request, "seq")) + "}";
    };
}

// Each ask() sends one frame and receives one, so both directions advance in step and reach their
// re-keys after the same number of frames. A full version-4 session also leaves both the version-3
// and the version-4 marker.
TEST_F(LinkHandshake, Version4SessionRunsThousandsOfFramesAcrossReKeys) {
    qvpeer::Peer peer;
    peer.set_handler("echo", echo());
    env.serve(peer);
    const Attempt a = open();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.outcome, 4);
    EXPECT_EQ(sess.v4, 1);
    EXPECT_EQ(sess.v3, 1);
    EXPECT_EQ(qvlink::read_v4_marker(env.pairing.kid), 1);
    EXPECT_TRUE(qvlink::has_v3_marker(env.pairing.kid));

    constexpr int frames = 9000;  // two re-keys in each direction
    for (int i = 1; i <= frames; ++i) {
        const std::string answer = qvtest::ask(conn, sess, "{\"t\":\"echo\",\"seq\":" + std::to_string(i) + "}");
        // A fatal check, because once one frame is lost or refused the later ones would fail too
        // and bury the first bad frame number under thousands of messages.
        ASSERT_EQ(answer, "{\"t\":\"echo\",\"seq\":" + std::to_string(i) + "}") << "frame " << i;
    }
    // Epochs count from 0, so two re-keys end in epoch 2.
    EXPECT_EQ(sess.send_dir.epoch, 2u);
    EXPECT_EQ(sess.recv_dir.epoch, 2u);
    // The peer's record is complete only when its connection ends, so the socket has to be closed
    // before last_record() waits for it.
    conn.sock.close();
    const auto rec = last_record(peer);
    EXPECT_EQ(rec.version, 4);
    EXPECT_EQ(rec.result, "closed");
    EXPECT_EQ(rec.requests.size(), static_cast<std::size_t>(frames));
}

// An absent switch must act like 1, which is why the first two rows want the same version. The
// third row leaves the offer complete and turns only the switch, the fourth does the reverse, so
// each way down to version 3 is tested alone.
TEST_F(LinkHandshake, VersionFollowsTheSwitchAndTheOffer) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> link_v4;
        bool offer_v3, offer_v4;
        int want;
    };
    const Case cases[] = {
        {"switch absent", std::nullopt, true, true, 4},
        {"switch 1", 1u, true, true, 4},
        {"switch 0", 0u, true, true, 3},
        {"only v3 offered", std::nullopt, true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LinkEnv fresh;  // a new pairing: no markers yet
        fresh.set_link_v4(c.link_v4);
        qvpeer::LinkKnobs k;
        k.offer_v3 = c.offer_v3;
        k.offer_v4 = c.offer_v4;
        qvpeer::Peer peer(k);
        fresh.serve(peer);
        Opened o(fresh.pairing);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.outcome, c.want);
        EXPECT_EQ(o.sess.version(), c.want);
        // The version-4 marker reads 1 only after a version-4 session, while the version-3 marker
        // is set by versions 3 and 4 alike. The later refusals of older versions rest on these two
        // files.
        EXPECT_EQ(qvlink::read_v4_marker(fresh.pairing.kid), c.want == 4 ? 1 : 0);
        EXPECT_TRUE(qvlink::has_v3_marker(fresh.pairing.kid));
        EXPECT_EQ(qvtest::ask(o.conn, o.sess, "{\"t\":\"status\"}"), "{\"t\":\"ack\",\"of\":\"status\"}");
    }
}

// Both attempts use the same pairing and the same peer, and only the clock moves between them, so
// the change from accepted to refused can come only from the cut-off. The first session sets no
// version-3 marker, which would be a second reason to refuse.
TEST_F(LinkHandshake, Version2FromLoopbackBeforeTheCutOff) {
    qvpeer::LinkKnobs k;
    k.offer_v3 = false;
    k.offer_v4 = false;
    qvpeer::Peer peer(k);
    env.serve(peer);

    env.pin_clock(before_cutoff);
    Attempt a = open();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.outcome, 2);
    EXPECT_EQ(sess.version(), 2);
    EXPECT_FALSE(qvlink::has_v3_marker(env.pairing.kid));
    const std::string answer = qvtest::ask(conn, sess, "{\"t\":\"status\",\"a\":1}");
    EXPECT_NE(answer.find("\"t\":\"ack\""), std::string::npos) << answer;

    // From the cut-off second on, version 2 is refused before auth2 is sent.
    env.pin_clock(qvlink::v2_cutoff_unix);
    a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, failed);
    expect_clean_failure();
    // Waiting for two finished connections makes the last record that of the refused attempt.
    // Waiting for one could return the first session, whose auth2 is not empty.
    EXPECT_EQ(last_record(peer, 2).auth2, "");
}

// The clock stays before the cut-off, so the date cannot be the reason for the refusal. What
// differs from an accepted version-2 session is the version-3 marker left by the first block.
TEST_F(LinkHandshake, Version2IsRefusedOnceThePairingUsedVersion3) {
    env.pin_clock(before_cutoff);
    {
        qvpeer::LinkKnobs k;
        k.offer_v4 = false;
        qvpeer::Peer peer(k);
        env.serve(peer);
        ASSERT_EQ(open().outcome, 3);
    }
    qvpeer::LinkKnobs k;
    k.offer_v3 = false;
    k.offer_v4 = false;
    qvpeer::Peer peer(k);
    env.serve(peer);
    const Attempt a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, failed);
}

// Version 2 is refused for peers in the private ranges 192.168, 172.16 and 10, and accepted for
// the remote address. Together with the loopback test this covers each address class the rule
// tells apart, and the clock is held before the cut-off so that only the address decides.
TEST_F(LinkHandshake, Version2ByPeerAddressClass) {
    QV_NEED_NETNS();
    env.pin_clock(before_cutoff);
    struct Case {
        std::string addr;
        bool accepted;
    };
    for (const Case& c : {Case{qvtest::lan_addr, false}, Case{"172.16.77.2", false}, Case{"10.77.0.2", false},
                          Case{qvtest::remote_addr, true}}) {
        SCOPED_TRACE(c.addr);
        qvtest::LinkEnv fresh;
        fresh.pin_clock(before_cutoff);
        qvpeer::LinkKnobs k;
        k.offer_v3 = false;
        k.offer_v4 = false;
        qvpeer::Peer peer(k);
        fresh.serve(peer, c.addr);
        const Opened o(fresh.pairing);
        EXPECT_EQ(o.ok, c.accepted);
        EXPECT_EQ(o.outcome, c.accepted ? 2 : failed);
    }
}

TEST_F(LinkHandshake, LanPeerGetsVersion4) {
    QV_NEED_NETNS();
    qvpeer::Peer peer;
    env.serve(peer, qvtest::lan_addr);
    const Attempt a = open();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.outcome, 4);
    // The address is kept as a number with its first part in the highest byte: C0 A8 4D 02 is
    // 192.168.77.2.
    EXPECT_EQ(conn.peer_addr, 0xC0A84D02u);
}

// The first session leaves the version-4 marker in env. The peers that follow are new, but the
// pairing and its marker stay, so each later result depends on what this pairing has already used.
TEST_F(LinkHandshake, DowngradeAfterVersion4IsRefused) {
    {
        qvpeer::Peer peer;
        env.serve(peer);
        ASSERT_EQ(open().outcome, 4);
    }
    qvpeer::LinkKnobs k;
    k.offer_v4 = false;
    qvpeer::Peer peer(k);
    env.serve(peer);
    Attempt a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, older_offer);
    expect_clean_failure();

    // With the switch off, the same pairing is refused whatever the hello offers.
    env.set_link_v4(0);
    a = open();
    EXPECT_EQ(a.outcome, v4_switched_off);
    qvpeer::Peer v4peer;
    env.serve(v4peer);
    a = open();
    EXPECT_EQ(a.outcome, v4_switched_off);
    // auth2 was never sent.
    for (const auto& r : peer.records()) EXPECT_EQ(r.auth2, "");
    // A connection did finish at this peer, so the refusal comes after connecting but before this
    // side has sent anything that proves it knows the secret.
    EXPECT_EQ(last_record(v4peer).auth2, "");
}

// Both blocks send the same demand and differ only in its MAC. A demand with a good MAC gets an
// outcome code of its own, while one with a bad MAC counts as a plain failure, so text put into
// the connection cannot pass for the peer's wish.
TEST_F(LinkHandshake, UpgradeDemandIsBelievedOnlyWithItsMac) {
    env.set_link_v4(0);  // this side then answers with version 3
    {
        qvpeer::LinkKnobs k;
        k.require_v4 = true;
        qvpeer::Peer peer(k);
        env.serve(peer);
        const Attempt a = open();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.outcome, upgrade_demanded);
        expect_clean_failure();
        EXPECT_EQ(last_record(peer).result, "upgrade");
    }
    {
        qvpeer::LinkKnobs k;
        k.require_v4 = true;
        k.corrupt_upgrade_mac = true;
        qvpeer::Peer peer(k);
        env.serve(peer);
        const Attempt a = open();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.outcome, failed);
    }
}

// Each row changes one thing in an otherwise good hello and states both the outcome and whether
// auth2 went out. The second part matters because a refusal that came after auth2 could give the
// same outcome code.
TEST_F(LinkHandshake, HelloChecks) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> edit;
        int want;
        bool auth2_sent;
    };
    // Only the first match is replaced, and a text that is not found leaves the hello as it was.
    // Such a row would then open a normal session and fail its check, so a mistyped pattern does
    // not go unnoticed. The strings are captured by value because the returned function outlives
    // this call.
    auto replace = [](std::string from, std::string to) {
        return [from, to](const std::string& hello) {
            std::string s = hello;
            const std::size_t at = s.find(from);
            if (at != std::string::npos) s.replace(at, from.size(), to);
            return s;
        };
    };
    // The 6 skips the characters of "nr":" up to the first digit. A negative delta removes one
    // digit (32 to 31) and any other inserts an a (32 to 33). What remains is still hex, so only
    // the length check can refuse it.
    auto nr_edit = [](int delta) {
        return [delta](const std::string& hello) {
            std::string s = hello;
            const std::size_t at = s.find("\"nr\":\"") + 6;
            if (delta < 0) s.erase(at, 1);
            else s.insert(at, "a");
            return s;
        };
    };
    // Upper-case digits stand for the same 16 bytes. The MACs cover the bytes of nr and not its
    // text, so both sides still agree and the session opens as version 4.
    auto upper_nr = [](const std::string& hello) {
        std::string s = hello;
        const std::size_t at = s.find("\"nr\":\"") + 6;
        for (std::size_t i = at; i < at + 32; ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        return s;
    };
    auto er_edit = [](const std::string& hello) {  // 127 digits
        std::string s = hello;
        s.erase(s.find("\"er\":\"") + 6, 1);
        return s;
    };
    // The 128 digits are X and then Y, 64 digits each, here both the number 1. Length and digits
    // are valid, but the point (1, 1) does not satisfy the P-256 equation, so only a check of the
    // point itself can catch it.
    auto off_curve = [](const std::string& hello) {
        std::string s = hello;
        const std::size_t at = s.find("\"er\":\"") + 6;
        s.replace(at, 128, std::string(63, '0') + "1" + std::string(63, '0') + "1");
        return s;
    };
    // Faults in the basic members (type, v, nr) give failed, while anything wrong in or around the
    // version-4 offer gives bad_v4_offer. With the switch on, a damaged offer must not quietly
    // become version 3: even a stray er without v4 is refused instead of ignored.
    const Case cases[] = {
        {"v 3", replace("\"v\":2", "\"v\":3"), failed, false},
        {"no v", replace("\"v\":2,", ""), failed, false},
        {"type", replace("\"hello\"", "\"helo\""), failed, false},
        {"nr 31 digits", nr_edit(-1), failed, false},
        {"nr 33 digits", nr_edit(+1), failed, false},
        {"nr upper case", upper_nr, 4, true},
        {"er 127 digits", er_edit, bad_v4_offer, false},
        {"er off the curve", off_curve, bad_v4_offer, false},
        {"v4 without v3", replace("\"v3\":1,", ""), bad_v4_offer, false},
        {"v4 not 1", replace("\"v4\":1", "\"v4\":2"), bad_v4_offer, false},
        {"er without v4", replace("\"v4\":1,", ""), bad_v4_offer, false},
        {"not a flat object", replace("}", ",\"x\":{\"y\":1}}"), bad_v4_offer, false},
        {"not flat, no v4", [](const std::string& h) { return h.substr(0, h.find(",\"v4\"")) + ",\"x\":true}"; },
         bad_v4_offer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LinkEnv fresh;
        qvpeer::LinkKnobs k;
        k.edit_hello = c.edit;
        qvpeer::Peer peer(k);
        fresh.serve(peer);
        Opened o(fresh.pairing);
        // On success the outcome is the version number, so a wanted value of 2 or more also means
        // that the attempt must succeed.
        EXPECT_EQ(o.ok, c.want >= 2);
        EXPECT_EQ(o.outcome, c.want);
        // In the row that succeeds the session is still open here, and the peer would not finish
        // its connection before the wait below runs out.
        o.conn.sock.close();
        ASSERT_TRUE(peer.wait_finished(1, 5000));
        EXPECT_EQ(!peer.records()[0].auth2.empty(), c.auth2_sent);
    }
}

// The same 127-digit er ends in bad_v4_offer when the switch is on. With it off, the version-4
// members play no part in the choice, so their faults must not stop a version-3 session.
TEST_F(LinkHandshake, InvalidOfferWithTheSwitchOffFallsBackToVersion3) {
    env.set_link_v4(0);
    qvpeer::LinkKnobs k;
    k.edit_hello = [](const std::string& h) {
        std::string s = h;
        s.erase(s.find("\"er\":\"") + 6, 1);
        return s;
    };
    qvpeer::Peer peer(k);
    env.serve(peer);
    const Attempt a = open();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.outcome, 3);
}

// The peer has accepted auth2 in these rows, and only its answer is altered. Each must end as a
// plain failure with nothing kept: connection closed, session emptied and no marker, since a
// marker would later refuse older versions for a session that never existed.
TEST_F(LinkHandshake, AnswerChecks) {
    struct Case {
        const char* what;
        std::function<void(qvpeer::LinkKnobs&)> knobs;
    };
    // This works in two steps: the outer call fixes the texts, the function it returns installs
    // the edit in the peer's knobs. The MAC covers the nonces, keys and labels, not the v3 and v4
    // members, so removing one leaves the MAC valid and the row tests the member check alone.
    auto edit_ok = [](std::string from, std::string to) {
        return [from, to](qvpeer::LinkKnobs& k) {
            k.edit_ok = [from, to](const std::string& ok) {
                std::string s = ok;
                const std::size_t at = s.find(from);
                if (at != std::string::npos) s.replace(at, from.size(), to);
                return s;
            };
        };
    };
    const Case cases[] = {
        {"one bit of the MAC", [](qvpeer::LinkKnobs& k) { k.corrupt_ok_mac = true; }},
        {"v4 session without v3", edit_ok(",\"v3\":1", "")},
        {"v4 session without v4", edit_ok(",\"v4\":1", "")},
        {"wrong type", edit_ok("auth2.ok", "auth2.OK")},
        {"MAC of 63 digits", edit_ok("\"mac\":\"", "\"mac\":\"a")},
        {"no answer", [](qvpeer::LinkKnobs& k) { k.edit_ok = [](const std::string&) { return "{\"t\":\"bye\"}"; }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LinkEnv fresh;
        qvpeer::LinkKnobs k;
        c.knobs(k);
        qvpeer::Peer peer(k);
        fresh.serve(peer);
        const Opened o(fresh.pairing);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.outcome, failed);
        expect_closed_and_empty(o.conn, o.sess);
        EXPECT_EQ(qvlink::read_v4_marker(fresh.pairing.kid), 0) << "no marker for a failed session";
    }
    // auth2.ok claiming version 4 on a version-3 session.
    qvtest::LinkEnv fresh;
    qvpeer::LinkKnobs k;
    k.offer_v4 = false;
    // Everything from the mac member on is kept, so the MAC is still the right one for version 3
    // and the added v4 claim is the one thing that can cause the refusal.
    k.edit_ok = [](const std::string& ok) { return "{\"t\":\"auth2.ok\",\"v3\":1,\"v4\":1" + ok.substr(ok.find(",\"mac\"")); };
    qvpeer::Peer peer(k);
    fresh.serve(peer);
    const Opened o(fresh.pairing);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.outcome, failed);
}

// The patterns are anchored at both ends and fix the order of the members, so an extra, missing or
// moved member fails. The digit counts are twice the byte counts: kid 8 bytes, ns 16, mac 32 and
// es 64.
TEST_F(LinkHandshake, Auth2HasExactlyTheMembersOfItsVersion) {
    const std::regex v2(R"(^\{"t":"auth2","kid":"[0-9a-f]{16}","ns":"[0-9a-f]{32}","mac":"[0-9a-f]{64}"\}$)");
    const std::regex v3(R"(^\{"t":"auth2","kid":"[0-9a-f]{16}","ns":"[0-9a-f]{32}","mac":"[0-9a-f]{64}","v3":1\}$)");
    const std::regex v4(
        R"(^\{"t":"auth2","kid":"[0-9a-f]{16}","ns":"[0-9a-f]{32}","mac":"[0-9a-f]{64}","v3":1,"v4":1,"es":"[0-9a-f]{128}"\}$)");
    struct Case {
        bool offer_v3, offer_v4;
        const std::regex* shape;
    };
    for (const Case& c : {Case{false, false, &v2}, Case{true, false, &v3}, Case{true, true, &v4}}) {
        qvtest::LinkEnv fresh;
        // The first row ends in version 2, which would be refused under a clock at or past the
        // cut-off.
        fresh.pin_clock(before_cutoff);
        qvpeer::LinkKnobs k;
        k.offer_v3 = c.offer_v3;
        k.offer_v4 = c.offer_v4;
        qvpeer::Peer peer(k);
        fresh.serve(peer);
        Opened o(fresh.pairing);
        ASSERT_TRUE(o.ok);
        o.conn.sock.close();
        ASSERT_TRUE(peer.wait_finished(1, 5000));
        const std::string auth2 = peer.records()[0].auth2;
        EXPECT_TRUE(std::regex_match(auth2, *c.shape)) << auth2;
        EXPECT_NE(auth2.find("\"kid\":\"" + fresh.pairing.kid + "\""), std::string::npos);
    }
}

// The first two attempts are refused on the pairing's own fields, before any socket is opened. A
// non-zero expiry is enough for that, however far ahead it lies.
TEST_F(LinkHandshake, PairingsThatCannotOpenSessions) {
    qvpeer::Peer peer;
    env.serve(peer);
    env.pairing.expiry = 4102444800;  // a cloud pairing, even one still valid
    Attempt a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, failed);
    // Reset to 0 so that the next refusal has one cause, the cleared paired flag.
    env.pairing.expiry = 0;
    env.pairing.paired = false;
    a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(peer.connections(), 0u) << "no connection was made";

    // A secret the peer does not know: the peer closes after auth2.
    env.pairing.paired = true;
    env.pairing.secret[0] ^= 1;
    // One bit of the secret changes and the kid is computed again, so this side is consistent in
    // itself and sends a normal auth2. The peer looks the kid up, finds none and ends the
    // connection. This is its first connection, so waiting for one record is enough.
    env.pairing.kid = qvlink::kid_of_secret(env.pairing.secret.data());
    a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, failed);
    EXPECT_EQ(last_record(peer).result, "unknown-kid");
}

// A peer is started only to learn a free port and is gone at the end of the block, so nothing
// listens there when the attempt is made. The refused flag tells this case apart from the other
// failures that share the same outcome.
TEST_F(LinkHandshake, RefusedPortFailsWithOutcome0) {
    int port = 0;
    {
        qvpeer::Peer probe;
        ASSERT_TRUE(probe.start());
        port = probe.port();
    }
    env.target("127.0.0.1", port);
    const Attempt a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, failed);
    EXPECT_EQ(conn.refused, 1);
}

// The knobs act on the second reply, so the first exchange shows that the session works and any
// later refusal is due to the damaged frame. Both encrypted versions run through the same three
// faults: a changed frame, a repeated one and a gap in the numbering.
TEST_F(LinkHandshake, BadFramesFromThePeerAreRefused) {
    struct Case {
        const char* what;
        void (*knob)(qvpeer::LinkKnobs&);
    };
    const Case cases[] = {
        {"corrupt", [](qvpeer::LinkKnobs& k) { k.corrupt_reply_at = 2; }},
        {"replay", [](qvpeer::LinkKnobs& k) { k.replay_reply_at = 2; }},
        {"skip", [](qvpeer::LinkKnobs& k) { k.skip_reply_at = 2; }},
    };
    for (int version : {3, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " v" + std::to_string(version));
            qvtest::LinkEnv fresh;
            qvpeer::LinkKnobs k;
            k.offer_v4 = version == 4;
            c.knob(k);
            qvpeer::Peer peer(k);
            fresh.serve(peer);
            Opened o(fresh.pairing);
            ASSERT_TRUE(o.ok);
            EXPECT_NE(qvtest::ask(o.conn, o.sess, "{\"t\":\"a\"}"), "");
            // Taken after the good reply and compared after the bad one. If a refused frame moved
            // the counter, a single damaged line would put the two sides out of step.
            const std::uint64_t counter = o.sess.recv_counter;
            EXPECT_EQ(qvtest::ask(o.conn, o.sess, "{\"t\":\"b\"}"), "");
            EXPECT_EQ(o.sess.recv_counter, counter) << "a refused frame leaves the counters alone";
        }
    }
}

TEST_F(LinkHandshake, MarkerSetMeanwhileRefusesAnOlderSession) {
    // Another thread or process completes a version-4 session for this pairing
    // while this version-3 attempt waits for auth2.ok.
    qvpeer::LinkKnobs k;
    k.offer_v4 = false;
    const std::filesystem::path marker = qvlink::v4_marker_path(env.pairing.kid);
    // The edit runs after this side has sent its version-3 auth2 and before it sees the answer. A
    // marker check made only when the version is chosen would therefore miss the file; the marker
    // has to be read again once auth2.ok has arrived.
    k.edit_ok = [marker](const std::string& ok) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the answer goes out. A named stream could still hold the text in its
        // buffer while this side reads the marker.
        std::ofstream(marker, std::ios::binary) << "v4\r\n";
        return ok;
    };
    qvpeer::Peer peer(k);
    env.serve(peer);
    const Attempt a = open();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, older_offer);
    expect_clean_failure();
    EXPECT_FALSE(qvlink::has_v3_marker(env.pairing.kid)) << "a refused session leaves no version-3 marker";
}

// A version-4 session whose marker cannot be stored must not be used, because a later downgrade
// for this pairing would then go unnoticed. The attempt fails with a code of its own although the
// handshake itself had succeeded.
TEST_F(LinkHandshake, UnwritableMarkerStopsTheSession) {
    qvpeer::Peer peer;
    env.serve(peer);
    qvplat::fault::set("files.open.denied:*");
    const Attempt a = open();
    // Cleared before the checks, since these read the marker and the folder themselves and would
    // otherwise run into the same fault.
    qvplat::fault::clear_all();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.outcome, qvlink::outcome::marker_failed);
    expect_clean_failure();
    EXPECT_EQ(qvlink::read_v4_marker(env.pairing.kid), 0);
    for (const auto& name : qvtest::folder_names(env.files.data()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(last_record(peer).version, 4) << "the peer had answered auth2.ok";
}

// Each row makes one crypto step fail and expects the refusal before auth2. A failure in the key
// pair or the agreement counts against the version-4 offer; a failure in the MAC key derivation is
// a plain failure.
TEST_F(LinkHandshake, CryptoFailuresBeforeAuth2) {
    struct Case {
        const char* what;
        // A function and not a string, because the fault is addressed by call number and the
        // counts keep growing from row to row. With 5 key pairs made so far, the peer makes the
        // 6th and this side the 7th, hence plus 2. For the agreement plus 1 is right: the peer
        // cannot agree before it has received es in auth2.
        std::function<std::string()> point;  // armed right before the attempt
        int want;
    };
    // The stand-in makes its own key pair before its hello; this side's comes after.
    const Case cases[] = {
        {"key derivation", [] { return std::string("crypto.hmac"); }, failed},
        {"key pair",
         [] {
             return "crypto.ecdh.generate:" +
                    std::to_string(qvplat::crypto_calls(qvplat::CryptoOp::ecdh_generate) + 2);
         },
         bad_v4_offer},
        {"agreement",
         [] {
             return "crypto.ecdh.agree:" + std::to_string(qvplat::crypto_calls(qvplat::CryptoOp::ecdh_agree) + 1);
         },
         bad_v4_offer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LinkEnv fresh;
        qvpeer::Peer peer;
        fresh.serve(peer);
        qvplat::fault::set(c.point(), 1);
        const Opened o(fresh.pairing);
        qvplat::fault::clear_all();
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.outcome, c.want);
        expect_closed_and_empty(o.conn, o.sess);
        ASSERT_TRUE(peer.wait_finished(1, 5000));
        EXPECT_EQ(peer.records()[0].auth2, "") << "auth2 was never sent";
    }
}

// --- against a receiver written from the protocol's definition ---------------------------
// The receiver below computes every MAC, key and frame with OpenSSL directly
// and the label texts of the protocol, so that a layout mistake shared by this
// side and the stand-in peer (which reuses this side's code) cannot pass.
namespace wire {

using qvtest::ref::Bytes;
using qvtest::ref::cat;
using qvtest::ref::hmac;
using qvtest::ref::text;

// Fills the bytes from the last to the first, taking the low 8 bits each time, so the highest byte
// comes first: 258 becomes 00 00 00 00 00 00 01 02.
Bytes be64(std::uint64_t n) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    return out;
}

std::string b64(const Bytes& b) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes at the end. The sealed ping is 20 + 16 = 36 bytes, so 48 characters and the NUL; the
    // resize below then drops the NUL.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// AES-256-GCM: ciphertext then the 16-byte tag.
Bytes gcm_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, std::string_view plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 16);
    int n = 0, m = 0;
    // The order is fixed by GCM: key and nonce, then the additional data (passed with a null
    // output so that it is authenticated but not encrypted), then the text, and the tag only after
    // the final call. The default nonce length of 12 bytes applies, so callers must pass exactly
    // 12.
    const bool ok =
        EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
        EVP_EncryptUpdate(c.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.get(), out.data() + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
    EXPECT_TRUE(ok);
    return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A P-256 key from its uncompressed point and, for our own key, its scalar.
PkeyPtr p256(const Bytes& xy, const Bytes* d) {
    PkeyPtr key(nullptr, &EVP_PKEY_free);
    // The leading byte 4 marks an uncompressed point, so OpenSSL gets 65 bytes: the mark, 32 of X
    // and 32 of Y.
    const Bytes point = cat({Bytes{4}, xy});
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(
        d != nullptr ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr, &BN_clear_free);
    // The builder keeps pointers to what is pushed and copies the data only in
    // OSSL_PARAM_BLD_to_param, so point and priv have to live until that call.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                    &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // Without a scalar only the public part is imported, which is enough for the other side's key.
    // On any failure the function returns a null key, which ecdh() then reports as a failed check.
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1)
        key.reset(raw);
    return key;
}

// The shared X coordinate, little-endian: OpenSSL gives it big-endian, the
// platform's "TRUNCATE" key derivation reversed.
Bytes ecdh(const Bytes& d, const Bytes& own_xy, const Bytes& peer_xy) {
    PkeyPtr own = p256(own_xy, &d), peer = p256(peer_xy, nullptr);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr, &EVP_PKEY_CTX_free);
    Bytes out(32);
    std::size_t len = out.size();
    const bool ok = peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == 32;
    EXPECT_TRUE(ok);
    std::reverse(out.begin(), out.end());
    return out;
}

// The receiver's fixed values: the openssl-made key pair of the crypto tests
// and a fixed nonce; the pairing secret is 00 01 .. 1f, whose kid is pinned.
const char* nr_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
// The scalar, the point below and the kid are tied together: er_d must be the private half of
// er_hex, or the version-4 frames will not match, and kid must belong to secret(), which the test
// copies into the pairing with it.
const char* er_d = "dc7c9b103dbc2d7f9a04c2de099d7a06276c3e4bf17581d39c52f2835b33ec83";
const char* er_hex =
    "d2428aced4bb93104ff3bcfa8394da5e9b02124e01360c3fc75e60312b80704adccdd99d1ce4f06b0967f4c17bdeed582760a46775c6291c4df8dfcbde070ac0";
const char* kid = "73e47738be1a1a7e";

Bytes secret() {
    Bytes s(32);
    for (int i = 0; i < 32; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return s;
}

struct Case {
    const char* what;
    int version;   // what the hello offers (and so what is chosen)
    bool upgrade;  // answer auth2 with an upgrade demand
};

const std::string ping = "{\"t\":\"ping\",\"seq\":1}";

// One connection: hello, auth2 checked, auth2.ok (or upgrade), then the first
// frame each way.
void receive(qvtest::RawServer& server, const Case& c) {
    if (!server.accept()) {
        ADD_FAILURE() << "no connection";
        return;
    }
    // Two keys are derived from the secret: auth signs the handshake messages, and status is the
    // root of the session keys. Neither is used for the other purpose.
    const Bytes auth = hmac(secret(), text("qvl-auth")), status = hmac(secret(), text("qvl-status"));
    const Bytes nr = qvtest::unhex(nr_hex), er = qvtest::unhex(er_hex);
    std::string hello = std::string("{\"t\":\"hello\",\"v\":2,\"nr\":\"") + nr_hex + "\"";
    if (c.version >= 3) hello += ",\"v3\":1";
    if (c.version == 4) hello += std::string(",\"v4\":1,\"er\":\"") + er_hex + "\"";
    // This runs on its own thread. A failed ASSERT only returns from this function, so the test
    // thread goes on, closes its socket and joins as usual.
    ASSERT_TRUE(server.send(hello + "}\n"));

    std::string auth2;
    ASSERT_TRUE(server.read_line(auth2)) << "no auth2";
    // The groups are nested: group 4 is the v3 part, group 5 the v4 part inside it and group 6 the
    // es digits. An auth2 with v4 but no v3 therefore cannot match at all.
    const std::regex shape(
        R"re(^\{"t":"auth2","kid":"([0-9a-f]{16})","ns":"([0-9a-f]{32})","mac":"([0-9a-f]{64})"(,"v3":1(,"v4":1,"es":"([0-9a-f]{128})")?)?\}$)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(auth2, m, shape)) << auth2;
    // Group 5 is asked first because group 4 has matched in a version-4 auth2 as well.
    const int version = m[5].matched ? 4 : m[4].matched ? 3 : 2;
    ASSERT_EQ(version, c.version) << auth2;
    EXPECT_EQ(m[1].str(), kid);
    const Bytes ns = qvtest::unhex(m[2].str());
    const Bytes es = version == 4 ? qvtest::unhex(m[6].str()) : Bytes{};
    // The tail ties the MAC to the chosen version: nothing for version 2, a label for version 3,
    // and both public keys with a label for version 4. A changed version or a swapped key thus
    // gives a different MAC.
    const Bytes tail = version == 2 ? Bytes{} : version == 3 ? text("qvl-auth3") : cat({er, es, text("qvl-auth4")});
    // The leading letter names the message: S for auth2, R for auth2.ok and U for the upgrade
    // demand. As key and nonces are the same in all three, the letter is what keeps one message's
    // MAC from being valid for another.
    EXPECT_EQ(m[3].str(), qvtest::hex(hmac(auth, cat({text("S"), nr, ns, tail}))));

    if (c.upgrade) {
        const Bytes mac = hmac(auth, cat({text("U"), nr, ns, text("qvl-upgrade-min-4")}));
        EXPECT_TRUE(server.send("{\"t\":\"upgrade\",\"min\":4,\"mac\":\"" + qvtest::hex(mac) + "\"}\n"));
        return;
    }
    std::string ok = "{\"t\":\"auth2.ok\"";
    if (version >= 3) ok += ",\"v3\":1";
    if (version == 4) ok += ",\"v4\":1";
    ok += ",\"mac\":\"" + qvtest::hex(hmac(auth, cat({text("R"), nr, ns, tail}))) + "\"}";
    ASSERT_TRUE(server.send(ok + "\n"));

    // The frame this side must send for ping, and the answer it must accept.
    std::string want, answer;
    if (version == 4) {
        const Bytes shared = ecdh(qvtest::unhex(er_d), er, es);
        const Bytes master = hmac(status, cat({text("qvl-v4-master1"), shared, nr, ns, er, es}));
        // Each direction has its own key, since the role letter goes into the key derivation. The
        // nonce is 1 + 1 + 2 + 8 = 12 bytes; for this side's first frame that is S, C, two zero
        // bytes and the counter 1. The counter is also part of the additional data.
        auto frame = [&](char role, const std::string& plain) {
            const Bytes key = hmac(master, cat({text("qvl-v4-dirkey"), text("C"), text(std::string(1, role))}));
            const Bytes nonce = cat({text(std::string(1, role)), text("C"), Bytes(2, 0), be64(1)});
            const Bytes ad = cat({text("qvl-e4a"), text("C"), be64(1)});
            return "{\"t\":\"e4\",\"n\":1,\"d\":\"" + b64(gcm_seal(key, nonce, ad, plain)) + "\"}";
        };
        want = frame('S', ping);
        answer = frame('R', "{\"t\":\"pong\",\"seq\":1}");
    } else if (version == 3) {
        const Bytes frame_key = hmac(hmac(status, cat({nr, ns})), text("qvl-v3-frame-k"));
        // Version 3 uses one key for both directions, and both first frames carry counter 1. Only
        // the role letter in the nonce (S or R) keeps the two nonces different, and GCM must not
        // see the same nonce twice under one key.
        auto frame = [&](char role, const std::string& plain) {
            const Bytes nonce = cat({text(std::string(1, role)), Bytes(3, 0), be64(1)});
            return "{\"t\":\"e\",\"n\":1,\"d\":\"" + b64(gcm_seal(frame_key, nonce, text("qvl-e3a"), plain)) + "\"}";
        };
        want = frame('S', ping);
        answer = frame('R', "{\"t\":\"pong\",\"seq\":1}");
    } else {
        const Bytes session_key = hmac(status, cat({nr, ns}));
        // Version 2 frames are signed but not encrypted. The MAC covers the role letter and the
        // body without its closing brace; the mac member and the brace are then added after it.
        auto frame = [&](char role, const std::string& body) {
            const Bytes mac = hmac(session_key, cat({text(std::string(1, role)), text(body)}));
            return body + ",\"mac\":\"" + qvtest::hex(mac) + "\"}";
        };
        // The expected text has n between t and seq although ping does not contain it, so sealing
        // a version-2 frame also has to put the counter in at this place.
        want = frame('S', "{\"t\":\"ping\",\"n\":1,\"seq\":1");
        answer = frame('R', "{\"t\":\"pong\",\"n\":1,\"seq\":1");
    }
    std::string got;
    ASSERT_TRUE(server.read_line(got)) << "no first frame";
    // Compared as whole text, not opened and parsed, so a difference in member order, base64 or
    // nonce layout fails even if the content could still be read.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(server.send(answer + "\n"));
}

}  // namespace wire

TEST(LinkHandshakeWire, EachVersionAgainstAReceiverBuiltFromTheDefinition) {
    const wire::Case cases[] = {
        {"version 2", 2, false},
        {"version 3", 3, false},
        {"version 4", 4, false},
        {"upgrade demand", 3, true},
    };
    for (const wire::Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LinkEnv env;
        env.pin_clock(before_cutoff);
        const wire::Bytes secret = wire::secret();
        std::copy(secret.begin(), secret.end(), env.pairing.secret.begin());
        env.pairing.kid = wire::kid;
        qvtest::RawServer server;
        ASSERT_TRUE(server.ok());
        env.target("127.0.0.1", server.port());
        // The receiver has to run on its own thread, because open_session blocks until the hello
        // arrives and again until auth2 is answered.
        std::thread receiver([&server, &c] { wire::receive(server, c); });

        qvlink::Conn conn;
        qvlink::Sess sess;
        int outcome = -99;
        const bool ok = qvlink::open_session(env.pairing, conn, sess, &outcome);
        if (c.upgrade) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(outcome, upgrade_demanded);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(outcome, c.version);
            std::string line, plain;
            // The leading ok keeps a failed attempt from sealing or receiving on an empty session;
            // it is then reported as a failed check.
            EXPECT_TRUE(ok && conn.send_line(qvlink::seal(sess, wire::ping)));
            EXPECT_TRUE(ok && conn.recv_line(line, 3000) &&
                        qvlink::open_frame(sess, line, plain) == qvlink::FrameErr::ok)
                << line;
            // In version 2 the counter is an ordinary member of the message, so it is still in the
            // opened text. In versions 3 and 4 it belongs to the outer frame and does not appear.
            EXPECT_EQ(plain, c.version == 2 ? "{\"t\":\"pong\",\"n\":1,\"seq\":1}" : "{\"t\":\"pong\",\"seq\":1}");
        }
        // Closed before the join, so a receiver still waiting for a line sees the connection end.
        // The join in turn must come before server and c go out of scope, as the thread holds
        // references to both.
        conn.sock.close();
        receiver.join();
    }
}

// --- several sessions at once for one pairing -----------------------------------------

constexpr const char* child_port_env = "QV_TEST_LINK_CHILD_PORT";
constexpr const char* child_secret_env = "QV_TEST_LINK_CHILD_SECRET";

// Runs only as the child of ConcurrentSessionsLeaveOneMarker: opens sessions
// to the port it was given and fails unless every one is version 4.
TEST(LinkHandshakeChild, OpenSessions) {
    const char* port = std::getenv(child_port_env);
    const char* secret = std::getenv(child_secret_env);
    // A normal run of the whole program also reaches this test, but without the two variables that
    // the parent sets.
    if (port == nullptr || secret == nullptr) GTEST_SKIP() << "runs as a child process only";
    qvlink::Pairing p;
    ASSERT_TRUE(qv::hex_to_bytes(secret, p.secret.data(), 32));
    // The kid is computed from the secret instead of being passed along, so the child arrives at
    // the same kid as the parent and works on the same marker names.
    p.kid = qvlink::kid_of_secret(p.secret.data());
    p.host = "127.0.0.1";
    p.control_port = std::atoi(port);
    p.paired = true;
    for (int i = 0; i < 4; ++i) {
        const Opened o(p);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.outcome, 4);
    }
}

// Six threads and one child process open sessions for the same pairing at once, four each, so that
// the marker files are written from within one process and from another at the same time.
TEST_F(LinkHandshake, ConcurrentSessionsLeaveOneMarker) {
    qvpeer::Peer peer;
    env.serve(peer);

    qvplat::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/test_link_handshake", "--gtest_filter=LinkHandshakeChild.OpenSessions"};
    o.env_changes[child_port_env] = std::to_string(peer.port());
    o.env_changes[child_secret_env] = qv::hex_lower(env.secret.data(), 32);
    o.out = qvplat::Stdio::pipe();
    // Error output goes into the same pipe, so one read collects all of the child's text for the
    // failure messages.
    o.err = qvplat::Stdio::as_stdout();
    qvplat::Spawned child;
    ASSERT_EQ(qvplat::spawn(o, child), qvplat::Err::ok);

    // Counted atomically because all six threads add to it.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                qvlink::Conn cn;
                qvlink::Sess s;
                int outcome = -99;
                if (qvlink::open_session(env.pairing, cn, s, &outcome) && outcome == 4) ++good;
            }
        });
    for (auto& t : threads) t.join();

    // The pipe is read to its end before the wait. In the other order a child with much output
    // could block on a full pipe and not exit.
    const std::string output = qvtest::read_all(child.out);
    ASSERT_TRUE(child.process.wait(30000));
    EXPECT_EQ(child.process.exit_code(), 0u) << output;
    // Exit code 0 alone is not enough: a skipped test also ends with 0, for instance if the
    // variables did not reach the child. The line with one passed test shows that the sessions
    // were really opened.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // Six threads with four sessions each; the child's four are judged by its own checks.
    EXPECT_EQ(good.load(), 24);
    // The whole folder listing is compared, so a leftover temporary file from two writers meeting
    // would fail as well as a missing marker.
    EXPECT_EQ(qvtest::folder_names(env.files.data()),
              (std::vector<std::string>{"link-v3-sender-" + env.pairing.kid + ".ok",
                                        "link-v4-sender-" + env.pairing.kid + ".ok"}));
    EXPECT_EQ(qvlink::read_v4_marker(env.pairing.kid), 1);
}

// A failed open never leaves a connection open, even one the connection
// object held before the call.
TEST(LinkHandshakeFailure, EveryRefusalClosesTheSocket) {
    // Each row fails at a different stage: two before connecting, one while connecting and one
    // after the first line from the server. The socket has to be closed in all of them, including
    // the early returns that open nothing themselves.
    struct Row {
        const char* what;
        std::function<void(qvlink::Pairing&, int server_port)> shape;
        const char* hello;  // what the server says first ("" for nothing)
    };
    const std::vector<Row> rows{
        {"not paired", [](qvlink::Pairing& p, int) { p.paired = false; }, ""},
        {"cloud pairing", [](qvlink::Pairing& p, int) { p.expiry = 4102444800; }, ""},
        {"nothing listens", [](qvlink::Pairing& p, int) { p.control_port = 1; }, ""},
        {"bad hello", [](qvlink::Pairing& p, int port) { p.control_port = port; }, "{\"t\":\"nope\"}\n"},
    };
    for (const Row& row : rows) {
        qvtest::RawServer held, target;
        qvlink::Conn conn;
        // The connection object is already connected to another server when open_session is
        // called. Without this, the rows refused before connecting would pass trivially, as there
        // would be no socket to close.
        ASSERT_TRUE(conn.connect("127.0.0.1", held.port(), 2000));
        ASSERT_TRUE(held.accept());
        qvlink::Pairing p;
        p.paired = true;
        p.host = "127.0.0.1";
        p.kid = "0011223344556677";
        for (int i = 0; i < 32; ++i) p.secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        // Applied last so that a row can overwrite the good defaults above. Only the bad hello row
        // takes the target's port; the others must not reach that server.
        row.shape(p, target.port());
        std::thread server([&] {
            // The server accepts only when the row has something for it to say. In the other rows
            // nobody connects to it, and the join below would have to wait for the accept to give
            // up.
            if (*row.hello != '\0' && target.accept()) target.send(row.hello);
        });
        qvlink::Sess sess;
        int outcome = -99;
        EXPECT_FALSE(qvlink::open_session(p, conn, sess, &outcome)) << row.what;
        EXPECT_FALSE(conn.sock.valid()) << row.what;
        server.join();
    }
}

}  // namespace
