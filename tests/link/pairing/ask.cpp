// One-shot requests to quorvane-peer running as a child process.
#include "link/ask.h"

#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "link/crypto.h"
#include "link/pair_file.h"
#include "link/protocol_constants.h"
#include "platform/net/sockets.h"
#include "tests/link/support/net_env.h"
#include "tests/link/support/pair_env.h"
#include "tests/link/support/peer_child.h"

#include <string>

namespace {

// 64 hex digits for 32 bytes. The peer is started with this text and save() stores the same secret
// by default, so both ends agree unless a test passes another.
const std::string secret_hex = "0f1c2815daa335d2f501e5d78aa68dfabd88e7293030512790c18602ba618258";

// The tests start the peer first, because its port is known only then, save a pairing that points
// at it, and then ask. ask_streaming_pc is given no address: it finds the peer through the saved
// pairing.
class Ask : public ::testing::Test {
protected:
    void SetUp() override { QV_NEED_NETNS(); }
    // Saves a pairing with the peer at addr:port as the current one.
    qvlink::Pairing save(int port, const std::string& hex = secret_hex, const std::string& addr = qvtest::lan_addr) {
        qvlink::Pairing p;
        EXPECT_TRUE(qv::hex_to_bytes(hex, p.secret.data(), 32));
        p.kid = qvlink::kid_of_secret(p.secret.data());
        p.host = addr;
        p.name = "STUDIO-PC";
        p.control_port = port;
        p.paired = true;
        qvlink::PairFile pf;
        // Both functions return an error text, and empty means success. The record just read is
        // handed on to save_pairing.
        EXPECT_EQ(qvlink::read_pair_file(pf), "");
        EXPECT_EQ(qvlink::save_pairing(p, pf), "");
        return p;
    }
    static std::vector<std::string> args(std::vector<std::string> extra) {
        // Port 0 lets the system choose a free port; peer.port() tells which.
        std::vector<std::string> a = {"--listen", qvtest::lan_addr + ":0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    qvtest::PairEnv env_;
};

TEST_F(Ask, AnswersOneRequest) {
    qvtest::PeerChild peer(args({}), {secret_hex});
    ASSERT_TRUE(peer.started());
    save(peer.port());
    // The old text shows that a successful request clears the error.
    std::string reply, error = "stale";
    ASSERT_TRUE(qvlink::ask_streaming_pc("{\"t\":\"echo\",\"seq\":41}", reply, &error));
    EXPECT_EQ(reply, "{\"t\":\"echo\",\"seq\":41}");
    EXPECT_EQ(error, "");
    const auto summary = peer.finish();
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.front(), "conn 1 version 4 result closed requests 1");
}

TEST_F(Ask, RefusesBeforeConnecting) {
    // Compared at the end: none of the four refusals, one without a pairing and three with a
    // changed one, may create a socket.
    const std::uint64_t sockets = qvplat::sockets_created();
    std::string reply, error;
    EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"echo\"}", reply, &error));
    EXPECT_EQ(error, "Link your PCs first");

    const qvlink::Pairing saved = save(47821);
    const std::string changed = "Your streaming PC changed. Reopen Platforms and review the list before saving.";
    for (int which = 0; which < 3; ++which) {
        // Copied afresh each round, so exactly one of kid, host and port differs from the saved
        // pairing and each must be enough to refuse.
        qvlink::Pairing expected = saved;
        if (which == 0) expected.kid = "0123456789abcdef";
        if (which == 1) expected.host = "192.168.77.3";
        if (which == 2) expected.control_port = 47822;
        EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"echo\"}", reply, &error, {}, &expected));
        EXPECT_EQ(error, changed);
    }
    EXPECT_EQ(qvplat::sockets_created(), sockets);
}

TEST_F(Ask, FailureTexts) {
    const std::string unreachable = "Can't reach your streaming PC. Is Quorvane Receiver open there?";
    const std::string unsealed = "Could not secure the request. Try again.";
    const std::string no_answer =
        "Your streaming PC didn't answer in time. Check that OBS is open there, then try again.";
    std::string reply, error;
    {
        // The peer does not know this pairing: the handshake fails.
        qvtest::PeerChild peer(args({}), {secret_hex});
        ASSERT_TRUE(peer.started());
        // A valid secret of the right length, but not the one the peer was given.
        save(peer.port(), std::string(64, 'a'));
        EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"echo\"}", reply, &error));
        EXPECT_EQ(error, unreachable);
    }
    qvtest::PeerChild peer(args({"--corrupt-reply", "1"}), {secret_hex});
    ASSERT_TRUE(peer.started());
    const qvlink::Pairing saved = save(peer.port());
    // Too large to seal; a builder that gives nothing.
    const std::string big = "{\"t\":\"echo\",\"pad\":\"" + std::string(98300, 'x') + "\"}";
    EXPECT_FALSE(qvlink::ask_streaming_pc(big, reply, &error));
    EXPECT_EQ(error, unsealed);
    // The builder is called with a session, so the handshake is done by then. An empty result
    // counts as a failed seal. The expected pairing equals the saved one and passes that check.
    EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"echo\"}", reply, &error,
                                          [](qvlink::Sess&) { return std::string(); }, &saved));
    EXPECT_EQ(error, unsealed);
    // An answer that does not open.
    EXPECT_FALSE(qvlink::ask_streaming_pc("{\"t\":\"echo\",\"seq\":1}", reply, &error));
    // A damaged answer is reported like a missing one, and nothing of it reaches reply.
    EXPECT_EQ(error, no_answer);
    EXPECT_TRUE(reply.empty());
}

// A payload sealed a second time with media_crypt under a key of the session,
// with the counter of the frame that carries it, is opened by the peer.
TEST_F(Ask, MediaSealedPayloadOpensAtThePeer) {
    qvtest::PeerChild peer(args({}), {secret_hex});
    ASSERT_TRUE(peer.started());
    save(peer.port());
    const std::string list = "[{\"name\":\"main\",\"key\":\"live_abc\"}]";
    // The builder makes the sealed frame itself, which is why the request text passed below can be
    // empty. Returning an empty string on failure makes the request fail.
    auto builder = [&](qvlink::Sess& s) -> std::string {
        std::uint8_t k[32];
        if (!qvlink::hmac_label(s.key, qvlink::proto::label_dest, k)) return {};
        // Read before seal() is called. With send_counter at 4, the payload is sealed under 5, and
        // the frame must carry 5 as well.
        const std::uint64_t c = s.send_counter + 1;  // the number of the frame about to be sealed
        std::string ct(list.size(), '\0');
        std::uint8_t tag[16];
        const bool ok = qvlink::media_crypt(k, qvlink::proto::role_sender, c,
                                            reinterpret_cast<const std::uint8_t*>(list.data()), list.size(),
                                            reinterpret_cast<std::uint8_t*>(ct.data()), tag, false);
        // Wiped before ok is looked at, so the key is cleared on the failing path too.
        qvlink::wipe(k, sizeof k);
        if (!ok) return {};
        // Ciphertext and tag are binary, so they travel as hex inside the JSON text.
        return qvlink::seal(s, "{\"t\":\"media.check\",\"c\":" + std::to_string(c) + ",\"d\":\"" + qv::hex_lower(ct) +
                                   "\",\"tag\":\"" + qv::hex_lower(tag, 16) + "\"}");
    };
    std::string reply, error;
    ASSERT_TRUE(qvlink::ask_streaming_pc("", reply, &error, builder)) << error;
    EXPECT_EQ(qv::json_field_str(reply, "t"), "media.ok");
    // The list contains quotes, so it must also survive JSON escaping on the way back.
    EXPECT_EQ(qv::json_field_str(reply, "plain"), list);
}

}  // namespace
