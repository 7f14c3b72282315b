// Pairing by code against a Streaming PC written here from the protocol's
// messages alone: its keys, proofs and confirmations come from OpenSSL and
// the label texts typed below, never from this side's helpers, so the wire
// order (which public key the transcript hashes first, which nonce each
// message carries, the confirmation bytes) is pinned.
#include "link/pair_client.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/bytes/hex.h"
#include "link/crypto.h"
#include "platform/sim/control.h"
#include "tests/link/support/hexbytes.h"
#include "tests/link/support/pair_env.h"
#include "tests/link/support/raw_server.h"
#include "tests/link/support/ref_crypto.h"

namespace {

using qvtest::ref::Bytes;
using qvtest::ref::cat;
using qvtest::ref::hmac;
using qvtest::ref::text;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
    return out;
}

// A fresh P-256 key and its public point X ‖ Y.
PkeyPtr fresh_key(Bytes& xy) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    unsigned char point[65];
    std::size_t len = 0;
    EXPECT_TRUE(key && EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                       sizeof point, &len) == 1 &&
                len == 65 && point[0] == 4);
    xy.assign(point + 1, point + 65);
    return key;
}

// The shared X coordinate with the peer's point, little-endian as the
// platform's "TRUNCATE" derivation hands it over (OpenSSL gives it big-endian).
Bytes agree(EVP_PKEY* own, const Bytes& peer_xy) {
    const Bytes point = cat({Bytes{4}, peer_xy});
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_TRUE(EVP_PKEY_fromdata_init(from.get()) == 1 &&
                EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
    PkeyPtr peer(raw, &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr), &EVP_PKEY_CTX_free);
    Bytes out(32);
    std::size_t len = out.size();
    EXPECT_TRUE(peer && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == 32);
    std::reverse(out.begin(), out.end());
    return out;
}

Bytes byte(int b) { return Bytes{static_cast<std::uint8_t>(b)}; }

struct Responder {
    std::string code;                   // the code this Streaming PC shows
    std::string name = "Studio";
    int media_port = 9001;
    // Filled as the exchange runs.
    Bytes link_key;
    int openings = 0;                   // p2.o messages received
    std::string client_name;
};

// One pairing from the Streaming PC's side, checking every line of the client.
void respond(qvtest::RawServer& server, Responder& rx) {
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send("{\"t\":\"hello\",\"v\":2,\"v3\":1,\"pairing\":1}\n"));
    std::string line;
    ASSERT_TRUE(server.read_line(line));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(^\{"t":"p2\.start","v":2,"pub":"([0-9a-f]{128})"\}$)re"))) << line;
    const Bytes client_pub = qvtest::unhex(m[1].str());
    Bytes my_pub;
    PkeyPtr key = fresh_key(my_pub);
    ASSERT_TRUE(server.send("{\"t\":\"p2.pub\",\"pub\":\"" + qvtest::hex(my_pub) + "\"}\n"));

    // The transcript hashes the client's key first.
    const Bytes t = sha256(cat({text("qvl-pair-transcr"), client_pub, my_pub}));
    const Bytes prk = hmac(t, agree(key.get(), client_pub));
    const Bytes commit_key = hmac(prk, text("qvl-commit"));
    const Bytes confirm_key = hmac(prk, text("qvl-confirm"));
    rx.link_key = hmac(prk, text("qvl-link"));

    ASSERT_TRUE(server.read_line(line));
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(^\{"t":"p2\.c","i":1,"c":"([0-9a-f]{64})"\}$)re"))) << line;
    Bytes commitment = qvtest::unhex(m[1].str());
    for (int r = 1; r <= 6; ++r) {
        const Bytes digit = byte(rx.code[static_cast<std::size_t>(r - 1)]);
        const Bytes proof = hmac(commit_key, cat({text("R"), byte(r), digit}));
        ASSERT_TRUE(server.send("{\"t\":\"p2.r\",\"i\":" + std::to_string(r) + ",\"p\":\"" + qvtest::hex(proof) + "\"}\n"));
        if (!server.read_line(line)) return;  // the client gave up after this proof
        ++rx.openings;
        const std::string head = "^\\{\"t\":\"p2\\.o\",\"i\":" + std::to_string(r) + ",\"n\":\"([0-9a-f]{32})\"";
        if (r < 6) {
            ASSERT_TRUE(std::regex_match(line, m, std::regex(head + ",\"c\":\"([0-9a-f]{64})\"\\}$"))) << line;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, std::regex(head + ",\"name\":\"([^\"]*)\",\"fin\":\"([0-9a-f]{64})\"\\}$")))
                << line;
        }
        // The nonce opened here is the one committed to for this digit.
        const Bytes nonce = qvtest::unhex(m[1].str());
        EXPECT_EQ(commitment, hmac(commit_key, cat({text("S"), byte(r), digit, nonce}))) << "exchange " << r;
        if (r < 6) {
            commitment = qvtest::unhex(m[2].str());
            continue;
        }
        rx.client_name = m[2].str();
        const Bytes name = text(rx.client_name);
        EXPECT_EQ(qvtest::unhex(m[3].str()),
                  hmac(confirm_key, cat({text("qvlfS"), byte(static_cast<int>(name.size())), name})));
    }
    const Bytes name = text(rx.name);
    const Bytes fin = hmac(confirm_key, cat({text("qvlfR"), byte(static_cast<int>(name.size())), name,
                                             byte(rx.media_port >> 8), byte(rx.media_port & 0xff)}));
    ASSERT_TRUE(server.send("{\"t\":\"p2.done\",\"name\":\"" + rx.name + "\",\"media_port\":" +
                            std::to_string(rx.media_port) + ",\"fin\":\"" + qvtest::hex(fin) + "\"}\n"));
}

class PairWire : public ::testing::Test {
protected:
    void SetUp() override { qvlink::pair_failures_clear(); }
    void TearDown() override { qvlink::pair_failures_clear(); }
    qvtest::PairEnv env_;
    qvplat::sim::TempMachine machine_ = [] {
        qvplat::sim::Machine m = qvplat::sim::basic_machine();
        m.computer_name = "RIG-7";
        return qvplat::sim::TempMachine(m);
    }();
};

TEST_F(PairWire, PairsWithAnIndependentStreamingPc) {
    qvtest::RawServer server;
    Responder rx;
    rx.code = "804215";
    std::thread peer([&] { respond(server, rx); });
    qvlink::Pairing p;
    std::string reason;
    const std::string message = qvlink::pair_with_code("127.0.0.1", server.port(), "804215", p, 0, &reason);
    peer.join();
    EXPECT_EQ(message, "");
    EXPECT_EQ(rx.openings, 6);
    EXPECT_EQ(rx.client_name, "RIG-7");
    ASSERT_TRUE(p.paired);
    EXPECT_EQ(Bytes(p.secret.begin(), p.secret.end()), rx.link_key) << "the link key becomes the secret";
    EXPECT_EQ(p.name, "Studio");
    EXPECT_EQ(p.media_port, 9001);
    EXPECT_EQ(p.host, "127.0.0.1");
}

// A proof is checked before the nonce of its digit goes out: a Streaming PC
// that knows another fourth digit learns only three nonces.
TEST_F(PairWire, AWrongDigitStopsBeforeItsNonceIsSent) {
    qvtest::RawServer server;
    Responder rx;
    rx.code = "804915";
    std::thread peer([&] { respond(server, rx); });
    qvlink::Pairing p;
    std::string reason;
    const std::string message = qvlink::pair_with_code("127.0.0.1", server.port(), "804215", p, 0, &reason);
    peer.join();
    EXPECT_EQ(message, "That code doesn't match. Your streaming PC is showing a new one.");
    EXPECT_EQ(reason, "code");
    EXPECT_EQ(rx.openings, 3);
    EXPECT_FALSE(p.paired);
}

}  // namespace
