// The pairing record and the keys derived from its secret. Expected values
// were computed with Python's hmac module from the protocol labels.
#include "link/pairing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system/clock.h"
#include "platform/keys/crypto.h"
#include "platform/fault.h"
#include "tests/link/support/hexbytes.h"

using qvtest::hex;
using qvtest::unhex;

namespace {

// The bytes 00 to 1f in order, shared by the tests and never changed; a test that needs another
// secret copies it.
const auto secret = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");

// Holds the wall clock at a given second while it is in scope. The destructor gives back the real
// clock even when a failed assertion leaves the test early.
class ClockPin {
public:
    explicit ClockPin(std::int64_t unix_s) { qvplat::set_fake_wall_clock_unix_ms(unix_s * 1000); }
    ~ClockPin() { qvplat::set_fake_wall_clock_unix_ms(std::nullopt); }
};

TEST(LinkKeys, DeriveMatchesIndependentValues) {
    qvlink::LinkKeys k;
    ASSERT_TRUE(qvlink::derive_link_keys(secret.data(), k));
    EXPECT_EQ(hex(k.auth, 32), "5b9a8692609a59ee020de3f82bbfe903a8b65f7e7e8fb8be67f9e4e747dd0315");
    EXPECT_EQ(hex(k.status, 32), "b07ffa2ca9b5f521922b58b4e5992ded76f8211b232690c10678f9df35f67b8d");
    EXPECT_EQ(hex(k.srt, 32), "a4de60feeac9569e2991c8011e78cba6ff719fcb4e24d3603a2191d9105b5f29");
    EXPECT_EQ(std::string(k.kid), "73c6637ec5a939fb");
    EXPECT_EQ(std::string(k.srt_pass), "f5f56e9e88a4c616e6620bda37527106");
    // The single-value functions must agree with the fields that derive_link_keys fills.
    EXPECT_EQ(qvlink::kid_of_secret(secret.data()), "73c6637ec5a939fb");
    EXPECT_EQ(qvlink::srt_passphrase(secret.data()), "f5f56e9e88a4c616e6620bda37527106");
}

TEST(LinkKeys, KidIsStableAndDiffersBetweenSecrets) {
    auto other = secret;
    other[31] ^= 1;
    const std::string a = qvlink::kid_of_secret(secret.data());
    EXPECT_EQ(a, qvlink::kid_of_secret(secret.data()));
    EXPECT_NE(a, qvlink::kid_of_secret(other.data()));
    EXPECT_EQ(qvlink::kid_of_secret(other.data()).size(), 16u);
}

TEST(LinkKeys, ZeroSecretHasNoPassphrase) {
    const std::uint8_t zero[32] = {};
    EXPECT_EQ(qvlink::srt_passphrase(zero), "");
    std::uint8_t one[32] = {};
    // One set bit in the middle is enough for a passphrase, so a zero test that looks only at the
    // ends would fail here.
    one[17] = 1;
    const std::string p = qvlink::srt_passphrase(one);
    ASSERT_EQ(p.size(), 32u);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LinkKeys, AFailedHmacLeavesEveryFieldZero) {
    // Fail the derivation at each of its five HMACs in turn: nothing computed
    // before the failure may survive.
    for (int nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        qvlink::LinkKeys k;
        // Filled with a non-zero pattern, so the zeros checked below can only come from
        // derive_link_keys.
        std::memset(static_cast<void*>(&k), 0xaa, sizeof k);
        // Read anew each round, because earlier rounds have added calls. With 20 calls so far and
        // nth 3, call 23 is the one to fail.
        const std::uint64_t calls = qvplat::crypto_calls(qvplat::CryptoOp::hmac);
        qvplat::fault::set("crypto.hmac:" + std::to_string(calls + nth), 1);
        EXPECT_FALSE(qvlink::derive_link_keys(secret.data(), k));
        qvplat::fault::clear_all();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&k);
        // Runs over the whole object, including any padding between fields.
        for (std::size_t i = 0; i < sizeof k; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    // Without a call number the next HMAC fails, and the id comes back empty, not partly built.
    qvplat::fault::set("crypto.hmac", 1);
    EXPECT_EQ(qvlink::kid_of_secret(secret.data()), "");
    qvplat::fault::clear_all();
}

TEST(LinkPairing, Validity) {
    ClockPin pin(1760000000);
    qvlink::Pairing p;
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.control_port, 47821);
    EXPECT_EQ(p.media_port, 9010);
    // With expiry left at its default, being paired is enough: no time limit applies.
    p.paired = true;
    EXPECT_TRUE(p.valid());
    p.expiry = 1760000000 - 1;
    EXPECT_FALSE(p.valid());
    // The expiry second itself is already too late; the clock must be strictly before it.
    p.expiry = 1760000000;
    EXPECT_FALSE(p.valid());
    p.expiry = 1760000000 + 1;
    EXPECT_TRUE(p.valid());
}

TEST(LinkPairing, MoveEmptiesTextsAndCopiesTheRest) {
    qvlink::Pairing a;
    a.label = "label";
    a.host = "192.168.1.5";
    a.name = "Stream PC";
    a.kid = "73c6637ec5a939fb";
    a.control_port = 1234;
    a.secret[0] = 9;
    a.paired = true;
    qvlink::Pairing b(std::move(a));
    EXPECT_EQ(b.host, "192.168.1.5");
    EXPECT_EQ(b.kid, "73c6637ec5a939fb");
    EXPECT_EQ(b.secret[0], 9);
    EXPECT_TRUE(b.paired);
    EXPECT_EQ(b.control_port, 1234);
    // The moved-from object is read on purpose: its texts must be empty, while plain values such
    // as paired are copied and stay.
    EXPECT_TRUE(a.label.empty() && a.host.empty() && a.name.empty() && a.kid.empty());
    EXPECT_TRUE(a.paired);
    // Clearing the secret is a separate call on the object that now holds it.
    b.wipe_secret();
    EXPECT_EQ(b.secret[0], 0);
}

}  // namespace
