// Ed25519 verification and SHA-512: published vectors (checked with the
// openssl command line), hand-made edge signatures, and a differential run
// against OpenSSL's Ed25519 over random keys and messages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "update/ed25519.h"
#include "update/sha512.h"

namespace {

// Two digits make one byte, so "af82" gives af, 82. An empty string gives an empty vector, which
// test1 uses as its message, and an odd last digit is dropped.
std::vector<std::uint8_t> hex(const std::string& h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// High half of the byte first and in lower case, because the result is compared as text with
// digests written that way.
std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Only the message is passed with its length. The key must therefore hold at least 32 bytes and
// the signature 64, or the verifier would read past their ends. For an empty message data() may be
// null, with a length of 0.
bool verify(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& msg,
            const std::vector<std::uint8_t>& sig) {
    return qvupdate::ed25519_verify(key.data(), msg.data(), msg.size(), sig.data());
}

// All in hex: a key of 32 bytes, a message of any length, and a signature of 64 bytes, which is
// the point R followed by the scalar S.
struct Vector {
    const char* name;
    const char* key;
    const char* msg;
    const char* sig;
};

// RFC 8032 section 7.1 (TEST 1, 2, 3 and SHA(abc)).
const Vector kRfc[] = {
    {"test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, PublishedVectorsVerifyAndAnyFlippedBitFails) {
    for (const auto& v : kRfc) {
        SCOPED_TRACE(v.name);
        const auto key = hex(v.key);
        const auto msg = hex(v.msg);
        const auto sig = hex(v.sig);
        EXPECT_TRUE(verify(key, msg, sig));
        // One bit in every byte, a different bit position from byte to byte.
        for (std::size_t i = 0; i < msg.size(); ++i) {
            // A fresh copy each time, so that exactly one bit differs from the message that has
            // just verified. test1 has an empty message and skips this loop.
            auto m = msg;
            m[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
            ASSERT_FALSE(verify(key, m, sig)) << "message byte " << i;
        }
        for (std::size_t i = 0; i < 64; ++i) {
            auto s = sig;
            // Steps of three visit the bits in the order 0, 3, 6, 1, 4, 7, 2, 5, so every eight
            // bytes cover all eight positions. Bytes 0 to 31 change R, and 32 to 63 change S.
            s[i] ^= static_cast<std::uint8_t>(1u << ((i * 3) % 8));
            ASSERT_FALSE(verify(key, msg, s)) << "signature byte " << i;
        }
    }
}

// The group order L, little-endian.
const std::string kOrder = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The largest scalar that is accepted. The lowest byte comes first, so only ed turns into ec.
const std::string kOrderMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The neutral point (y = 1, x = 0), and -B.
const std::string kNeutral = "0100000000000000000000000000000000000000000000000000000000000000";
// The base point's encoding ends in 66. The top bit of the last byte is the sign of x, and setting
// it gives e6, the negated point.
const std::string kMinusBase = "58666666666666666666666666666666666666666666666666666666666666e6";

TEST(Ed25519, ScalarRangeChecks) {
    // With the neutral point as the key, [k]A vanishes and R = [S]B verifies
    // for any message: S = L - 1 gives R = -B and passes; S = L would give the
    // neutral point and must be refused by the range check alone.
    const auto key = hex(kNeutral);
    const std::vector<std::uint8_t> msg = {1, 2, 3};
    EXPECT_TRUE(verify(key, msg, hex(kMinusBase + kOrderMinus1)));
    EXPECT_FALSE(verify(key, msg, hex(kNeutral + kOrder)));

    // S + L of a valid signature: the same point, refused.
    const auto& t2 = kRfc[1];
    auto sig = hex(t2.sig);
    // Adds L to S byte by byte from the lowest. Here 08 + ed = f5 with no carry, then 5a + d3 =
    // 12d, which stores 2d and carries 1. The sum stays below 2L and so fits in 32 bytes. Its last
    // byte is 10, which passes the test for 20 or more, so the full comparison with L has to
    // refuse it.
    unsigned carry = 0;
    const auto order = hex(kOrder);
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify(hex(t2.key), hex(t2.msg), sig));

    // A last byte of 0x20 or more is refused before anything else.
    auto high = hex(kMinusBase + kOrderMinus1);
    // Byte 63 is the top byte of S. With 20 there S is at least 2^253, well above L, which is just
    // over 2^252.
    high[63] = 0x20;
    EXPECT_FALSE(verify(key, msg, high));
}

TEST(Ed25519, KeyWithoutCurvePointFails) {
    // y = 2 has no x on the curve.
    auto key = hex(kNeutral);
    // This signature verifies under the neutral key for any message, so the refusal can only come
    // from decoding the key.
    key[0] = 2;
    EXPECT_FALSE(verify(key, {}, hex(kMinusBase + kOrderMinus1)));
}

// The third input is 112 bytes long. With the padding byte and the 16-byte length it needs 129
// bytes, one more than a block, so the padding spills into a second block.
TEST(Sha512, FipsExamples) {
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    for (const auto& c : cases) {
        std::uint8_t d[64];
        qvupdate::sha512(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(), d);
        EXPECT_EQ(to_hex(d, 64), c.digest) << c.in;
    }
}

TEST(Sha512, AgreesWithOpenSslAcrossBlockBoundaries) {
    std::vector<std::uint8_t> buf(300);
    // 31 is odd, so the bytes repeat only after 256 positions, and blocks that were swapped or
    // read twice would change the digest.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Runs over each length from 0 to 300. Among them are 111, where the padding just fills a
    // block, 112, where it needs another, and the block ends at 128 and 256.
    for (std::size_t n = 0; n <= buf.size(); ++n) {
        std::uint8_t ours[64], ref[64];
        unsigned len = 0;
        qvupdate::sha512(buf.data(), n, ours);
        ASSERT_EQ(EVP_Digest(buf.data(), n, ref, &len, EVP_sha512(), nullptr), 1);
        ASSERT_EQ(to_hex(ours, 64), to_hex(ref, 64)) << n;
    }
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

TEST(Ed25519, AgreesWithOpenSslOnRandomKeysAndMessages) {
    // A fixed seed gives the same keys and messages on each run, so the round number in a failure
    // is enough to repeat it.
    std::mt19937_64 rng(20261218);
    for (int round = 0; round < 200; ++round) {
        std::uint8_t seed[32];
        for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
        PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), &EVP_PKEY_free);
        ASSERT_TRUE(pkey);
        std::vector<std::uint8_t> key(32);
        std::size_t key_len = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &key_len), 1);

        // 0 to 1199 bytes, so an empty message can come up and is provided for below.
        std::vector<std::uint8_t> msg(rng() % 1200);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> sig(64);
        std::size_t sig_len = 64;
        MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so OpenSSL wants no digest here and signs the whole
        // message in one call, without update steps.
        ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
        ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size()), 1);
        ASSERT_TRUE(verify(key, msg, sig)) << "round " << round;

        // One flipped bit somewhere in key, message or signature: both sides agree.
        auto k2 = key, m2 = msg, s2 = sig;
        const auto where = rng() % 3;
        if (where == 0) k2[rng() % 32] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (where == 1 && !m2.empty()) m2[rng() % m2.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // An empty message has no bit to flip, so the signature is changed instead. If the key was
        // picked for an empty message, both key and signature change.
        if (where == 2 || m2.empty()) s2[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // OpenSSL may refuse the changed key at this point. ref then stays 0, which counts as a
        // refused signature.
        PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k2.data(), 32), &EVP_PKEY_free);
        int ref = 0;
        if (pub) {
            MdCtxPtr vctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
            ASSERT_EQ(EVP_DigestVerifyInit(vctx.get(), nullptr, nullptr, nullptr, pub.get()), 1);
            // Only 1 means verified. A bad signature and an error give other values, and both
            // count as refused.
            ref = EVP_DigestVerify(vctx.get(), s2.data(), s2.size(), m2.data(), m2.size()) == 1;
        }
        // The expected answer is OpenSSL's and not simply false, so the two have to agree on
        // whatever the flipped bit leads to.
        EXPECT_EQ(verify(k2, m2, s2), ref != 0) << "round " << round << " where " << where;
    }
}

}  // namespace
