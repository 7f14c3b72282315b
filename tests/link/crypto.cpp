// The link's crypto primitives against answers computed outside this code:
// HMAC-SHA-256 from RFC 4231, AES-GCM from the GCM specification's test
// cases, and an ECDH P-256 pair made and agreed with the openssl command line.
#include "link/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keys/crypto.h"
#include "platform/fault.h"
#include "tests/link/support/hexbytes.h"

using qvtest::hex;
using qvtest::unhex;

namespace {

// Hands over the vector's pointer and length, so the vector has to outlive the call that uses the
// span.
qvlink::ByteSpan span(const std::vector<std::uint8_t>& v) { return qvlink::ByteSpan(v.data(), v.size()); }

TEST(LinkCrypto, HmacRfc4231) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    };
    // The keys are 20, 4 and 131 bytes long. SHA-256 works on 64-byte blocks, so HMAC pads the
    // first two keys with zeros and hashes the third down to 32 bytes first; both paths are
    // covered.
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        std::uint8_t out[32];
        ASSERT_TRUE(qvlink::hmac_parts(c.key.data(), c.key.size(), {qvlink::as_bytes(c.data)}, out));
        EXPECT_EQ(hex(out, 32), c.mac);
    }
}

TEST(LinkCrypto, HmacPartsConcatenateAndSkipEmptyParts) {
    // RFC 4231 case 2 split into pieces, with empty parts in between.
    const std::string key = "Jefe";
    std::uint8_t out[32];
    // The three pieces with text have 7, 9 and 12 bytes and join to the 28 bytes of the RFC's
    // message. Emptiness comes in two forms, a default ByteSpan and a span over an empty string,
    // and neither may add a byte or end the list early.
    ASSERT_TRUE(qvlink::hmac_parts(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                                   {qvlink::as_bytes("what do"), qvlink::ByteSpan(), qvlink::as_bytes(" ya want "),
                                    qvlink::as_bytes(""), qvlink::as_bytes("for nothing?")},
                                   out));
    EXPECT_EQ(hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(LinkCrypto, WithoutKeyHmacPartsIsSha256) {
    std::uint8_t out[32];
    // A null key selects the plain hash of "abc". That is not the same as HMAC with an empty key,
    // which would still hash twice with the padded key and give another value.
    ASSERT_TRUE(qvlink::hmac_parts(nullptr, 0, {qvlink::as_bytes("a"), qvlink::as_bytes("bc")}, out));
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LinkCrypto, HmacLabelUsesTheLabelBytes) {
    // HMAC(key 00..1f, "qvl-auth"), from Python's hmac module.
    const auto secret = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
    std::uint8_t out[32];
    // The expected value covers the eight characters alone; counting the string's closing zero
    // byte would change it.
    ASSERT_TRUE(qvlink::hmac_label(secret.data(), "qvl-auth", out));
    EXPECT_EQ(hex(out, 32), "5b9a8692609a59ee020de3f82bbfe903a8b65f7e7e8fb8be67f9e4e747dd0315");
}

// All fields are hex text. The key's length picks the AES variant, the IV is 12 bytes, the tag 16,
// and the ciphertext is as long as the plaintext because GCM adds no padding.
struct GcmCase {
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
};

// Test cases 13 to 16 of the GCM specification (AES-256) and case 2 (AES-128).
const GcmCase gcm_cases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
};

TEST(LinkCrypto, AesGcmKnownAnswers) {
    for (const GcmCase& c : gcm_cases) {
        // The tag differs in every case, so it tells in a failure message which one broke.
        SCOPED_TRACE(c.tag);
        const auto key = unhex(c.key), iv = unhex(c.iv), plain = unhex(c.plain), aad = unhex(c.aad);
        // The handle is opened for a key size in bits: 32 bytes give 256, 16 bytes give 128.
        qvplat::GcmAlg* alg = qvplat::gcm_alg_open(static_cast<int>(key.size() * 8));
        ASSERT_NE(alg, nullptr);
        qvplat::GcmKey k;
        ASSERT_TRUE(k.make(alg, key.data(), key.size()));
        std::vector<std::uint8_t> out(plain.size()), back(plain.size());
        std::uint8_t tag[16];
        ASSERT_TRUE(k.encrypt(iv.data(), span(aad), plain.data(), plain.size(), out.data(), tag));
        EXPECT_EQ(hex(out), c.cipher);
        EXPECT_EQ(hex(tag, 16), c.tag);
        // The unchanged message must open first. Each change below is undone before the next one,
        // so every refusal has exactly one cause.
        ASSERT_TRUE(k.decrypt(iv.data(), span(aad), out.data(), out.size(), back.data(), tag));
        EXPECT_EQ(back, plain);
        // Any changed bit of the tag, the ciphertext or the additional data is refused.
        tag[15] ^= 1;
        EXPECT_FALSE(k.decrypt(iv.data(), span(aad), out.data(), out.size(), back.data(), tag));
        tag[15] ^= 1;
        // With no plaintext there is no ciphertext byte to flip.
        if (!out.empty()) {
            out[0] ^= 0x80;
            EXPECT_FALSE(k.decrypt(iv.data(), span(aad), out.data(), out.size(), back.data(), tag));
            out[0] ^= 0x80;
        }
        // Appending a byte works for empty additional data too, where there is no bit to flip.
        // Even a zero byte matters, since GCM includes the data's length in the tag.
        std::vector<std::uint8_t> other_aad = aad;
        other_aad.push_back(0);
        EXPECT_FALSE(k.decrypt(iv.data(), span(other_aad), out.data(), out.size(), back.data(), tag));
        qvplat::gcm_alg_close(alg);
    }
}

TEST(LinkCrypto, GcmKeyRefusesAKeyOfTheWrongSize) {
    qvplat::GcmAlg* alg = qvplat::gcm_alg_open(256);
    ASSERT_NE(alg, nullptr);
    qvplat::GcmKey k;
    const std::vector<std::uint8_t> key16(16, 1);
    // The handle expects 256 bits and the key has 16 * 8 = 128. After the refusal the key object
    // must also report itself unusable.
    EXPECT_FALSE(k.make(alg, key16.data(), key16.size()));
    EXPECT_FALSE(k.valid());
    qvplat::gcm_alg_close(alg);
}

// A pair made with "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
// and agreed with "openssl pkeyutl -derive".
const char* d_a = "dc7c9b103dbc2d7f9a04c2de099d7a06276c3e4bf17581d39c52f2835b33ec83";
// Public keys are X followed by Y, 32 bytes each with the highest byte first, and without the
// leading 04 byte of the usual uncompressed form.
const char* pub_a =
    "d2428aced4bb93104ff3bcfa8394da5e9b02124e01360c3fc75e60312b80704adccdd99d1ce4f06b0967f4c17bdeed582760a46775c6291c4df8dfcbde070ac0";
const char* d_b = "42f9fca0c1f776b3716613d37fdf35e581c20f1ac419738aa734908e303f8281";
const char* pub_b =
    "de1004896752529606aca9db0d674d31f19ec952a417cc97d286ff3a14c89ace50e5a487473ffe0cab26d71018aa88ad5d6254a8af4289f650e469b2df73bdfd";
const char* shared_ab = "7a4982a503e936551fa2f5dbf83a0f717e2eb6bd5e38d7de237731a2752e57e7";
// The same X coordinate reversed: the order the link's ecdh_agree hands over,
// as the platform's "TRUNCATE" key derivation does.
const char* shared_ab_little_endian = "e7572e75a2317723ded7385ebdb62e7e710f3af8dbf5a21f5536e903a582497a";

TEST(LinkCrypto, EcdhKnownPairAgreesAsOpenssl) {
    qvplat::EcdhKey a, b;
    ASSERT_TRUE(a.import_private(unhex(d_a).data()));
    ASSERT_TRUE(b.import_private(unhex(d_b).data()));
    std::uint8_t pa[64], pb[64], s1[32], s2[32];
    // The public halves are computed from the imported private keys, so this checks the derivation
    // as well as the agreement. The platform's agree gives X with its highest byte first.
    ASSERT_TRUE(a.public_xy(pa));
    ASSERT_TRUE(b.public_xy(pb));
    EXPECT_EQ(hex(pa, 64), pub_a);
    EXPECT_EQ(hex(pb, 64), pub_b);
    ASSERT_TRUE(a.agree(unhex(pub_b).data(), s1));
    ASSERT_TRUE(b.agree(unhex(pub_a).data(), s2));
    EXPECT_EQ(hex(s1, 32), shared_ab);
    EXPECT_EQ(hex(s2, 32), shared_ab);
}

TEST(LinkCrypto, LinkAgreementGivesTheSharedXLittleEndian) {
    qvlink::EcdhPair a, b;
    // Only the key member is filled: the agreement uses the own private key and the other side's
    // point, and does not need a.pub. The secret that began 7a 49 in the test above must now begin
    // e7 57 and end 49 7a.
    ASSERT_TRUE(a.key.import_private(unhex(d_a).data()));
    ASSERT_TRUE(b.key.import_private(unhex(d_b).data()));
    std::uint8_t s1[32], s2[32];
    ASSERT_TRUE(qvlink::ecdh_agree(a, unhex(pub_b).data(), s1));
    ASSERT_TRUE(qvlink::ecdh_agree(b, unhex(pub_a).data(), s2));
    EXPECT_EQ(hex(s1, 32), shared_ab_little_endian);
    EXPECT_EQ(hex(s2, 32), shared_ab_little_endian);
}

TEST(LinkCrypto, FreshPairsAgree) {
    qvlink::EcdhPair a, b;
    ASSERT_TRUE(qvlink::ecdh_keypair_create(a));
    ASSERT_TRUE(qvlink::ecdh_keypair_create(b));
    std::uint8_t s1[32], s2[32];
    ASSERT_TRUE(qvlink::ecdh_agree(a, b.pub, s1));
    ASSERT_TRUE(qvlink::ecdh_agree(b, a.pub, s2));
    EXPECT_EQ(hex(s1, 32), hex(s2, 32));
    // Destroying a pair clears its public bytes, 64 zero bytes or 128 hex digits, and a later
    // agreement with it must fail instead of reusing the old key.
    qvlink::ecdh_keypair_destroy(a);
    EXPECT_EQ(hex(a.pub, 64), std::string(128, '0'));
    EXPECT_FALSE(qvlink::ecdh_agree(a, b.pub, s1));
}

TEST(LinkCrypto, EcdhRefusesZeroAndOffCurvePoints) {
    qvlink::EcdhPair a;
    ASSERT_TRUE(qvlink::ecdh_keypair_create(a));
    std::uint8_t zero[64] = {}, out[32];
    // The count is compared before and after, since a false result alone would not show that the
    // zero point was stopped ahead of the provider call.
    const std::uint64_t before = qvplat::crypto_calls(qvplat::CryptoOp::ecdh_agree);
    EXPECT_FALSE(qvlink::ecdh_agree(a, zero, out));
    EXPECT_EQ(qvplat::crypto_calls(qvplat::CryptoOp::ecdh_agree), before) << "refused before the provider";

    std::uint8_t off_curve[64] = {};
    // Bytes 0 to 31 hold X and 32 to 63 hold Y, so the last byte of each half is its lowest.
    off_curve[31] = 1;  // X = 1
    off_curve[63] = 1;  // Y = 1
    EXPECT_FALSE(qvlink::ecdh_agree(a, off_curve, out));
    // A valid point with one bit of Y changed is off the curve too.
    auto p = unhex(pub_b);
    // A given X has at most two matching Y values, so a neighbouring Y does not fit.
    p[63] ^= 1;
    EXPECT_FALSE(qvlink::ecdh_agree(a, p.data(), out));
}

TEST(LinkCrypto, EcdhAgreeFaultPointFails) {
    qvlink::EcdhPair a, b;
    ASSERT_TRUE(qvlink::ecdh_keypair_create(a));
    ASSERT_TRUE(qvlink::ecdh_keypair_create(b));
    // The fault is spent after one use: the first agreement fails and the second, with the same
    // pairs, succeeds. A failure therefore does not spoil the pair.
    qvplat::fault::set("crypto.ecdh.agree", 1);
    std::uint8_t out[32];
    EXPECT_FALSE(qvlink::ecdh_agree(a, b.pub, out));
    EXPECT_TRUE(qvlink::ecdh_agree(a, b.pub, out));
    qvplat::fault::clear_all();
}

TEST(LinkCrypto, HexDecodeAndConstantTimeCompare) {
    std::uint8_t b[32];
    // The text must have exactly two digits for each output byte: 32 bytes need 64, so 63 and 65
    // are both refused. Digits may be in either case.
    EXPECT_FALSE(qvlink::hex_decode(std::string(63, 'a'), b, 32));
    EXPECT_FALSE(qvlink::hex_decode(std::string(65, 'a'), b, 32));
    EXPECT_FALSE(qvlink::hex_decode("0g", b, 1));
    ASSERT_TRUE(qvlink::hex_decode("0A", b, 1));
    EXPECT_EQ(b[0], 10);
    ASSERT_TRUE(qvlink::hex_decode("0a", b, 1));
    EXPECT_EQ(b[0], 10);

    std::uint8_t x[32], y[32];
    // The largest value is 31 * 7 = 217, which still fits a byte.
    for (int i = 0; i < 32; ++i) x[i] = y[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(qvlink::ct_equal(x, y, 32));
    // One difference is in the last byte's lowest bit, the other in the first byte's highest, so a
    // comparison that skips either end is caught. Time is not measured.
    y[31] ^= 1;
    EXPECT_FALSE(qvlink::ct_equal(x, y, 32));
    y[31] ^= 1;
    y[0] ^= 0x80;
    EXPECT_FALSE(qvlink::ct_equal(x, y, 32));
}

TEST(LinkCrypto, HmacFaultPointFailsTheNthCall) {
    const std::uint8_t key[32] = {1};
    std::uint8_t out[32];
    // The count runs on through the whole process, so the call to fail is named relative to it. If
    // n is 10, call 12 fails: the first label call below is number 11 and passes, the second
    // fails, the third passes.
    const std::uint64_t n = qvplat::crypto_calls(qvplat::CryptoOp::hmac);
    qvplat::fault::set(std::string("crypto.hmac:") + std::to_string(n + 2), 1);
    EXPECT_TRUE(qvlink::hmac_label(key, "a", out));
    EXPECT_FALSE(qvlink::hmac_label(key, "a", out));
    EXPECT_TRUE(qvlink::hmac_label(key, "a", out));
    // Faults outlive the test that set them unless cleared, and could then hit a later test in the
    // same process.
    qvplat::fault::clear_all();
}

}  // namespace
