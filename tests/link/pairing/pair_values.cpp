// The values both ends of a pairing compute, and the media sealer, checked
// against OpenSSL used directly with the protocol's label texts, so that the
// labels and the byte layouts are pinned apart from the code under test.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "link/ask.h"
#include "link/pair_client.h"
#include "tests/link/support/ref_crypto.h"

namespace {

using qvtest::ref::Bytes;
using qvtest::ref::cat;
using qvtest::ref::hmac;
using qvtest::ref::text;

Bytes sha256(const Bytes& data) {
    unsigned char out[32];
    SHA256(data.data(), data.size(), out);
    return Bytes(out, out + 32);
}

// Test bytes that step by 7 and wrap at 256: filled(32, 200) starts 200, 207 and reaches 0 at
// index 8. As 7 is odd, no value repeats within 256 bytes, so a shifted or swapped range shows up
// in the result.
Bytes filled(std::size_t n, std::uint8_t start) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
    return b;
}

Bytes of(const std::uint8_t* p, std::size_t n) { return Bytes(p, p + n); }

TEST(PairValues, KeyScheduleAndDigitValuesMatchTheirDefinition) {
    // The two public keys start at different values, so hashing them in the wrong order would give
    // another transcript.
    const Bytes spub = filled(64, 1), rpub = filled(64, 99), shared = filled(32, 200);
    qvlink::PairKeys k;
    ASSERT_TRUE(qvlink::pair_key_schedule(spub.data(), rpub.data(), shared.data(), k));

    const Bytes t = sha256(cat({text("qvl-pair-transcr"), spub, rpub}));
    // The transcript hash is the HMAC key and the shared secret is the message. Swapping them
    // would change all three derived keys.
    const Bytes prk = hmac(t, shared);
    EXPECT_EQ(of(k.commit, 32), hmac(prk, text("qvl-commit")));
    EXPECT_EQ(of(k.confirm, 32), hmac(prk, text("qvl-confirm")));
    EXPECT_EQ(of(k.link, 32), hmac(prk, text("qvl-link")));

    const Bytes commit_key = of(k.commit, 32), confirm_key = of(k.confirm, 32);
    const Bytes nonce = filled(16, 42);
    std::uint8_t out[32];
    ASSERT_TRUE(qvlink::digit_commit(k, 3, '7', nonce.data(), out));
    // The round goes in as a raw byte, but the digit as its character: '7' is 0x37, not 7.
    EXPECT_EQ(of(out, 32), hmac(commit_key, cat({Bytes{'S', 3, '7'}, nonce})));
    ASSERT_TRUE(qvlink::digit_proof(k, 6, '0', out));
    // A proof carries no nonce. The leading 'R' instead of 'S' keeps it apart from a commitment to
    // the same round and digit.
    EXPECT_EQ(of(out, 32), hmac(commit_key, Bytes{'R', 6, '0'}));
    ASSERT_TRUE(qvlink::sender_fin(k, "GAMINGPC", out));
    // The name is preceded by its length in one byte, 8 for GAMINGPC, which the 63-byte limit on
    // cleaned names always fits.
    EXPECT_EQ(of(out, 32), hmac(confirm_key, cat({text("qvlfS"), Bytes{8}, text("GAMINGPC")})));
    ASSERT_TRUE(qvlink::receiver_fin(k, "STUDIO", 9010, out));
    // The port follows the name with its high byte first: 9010 is 0x2332, so 0x23 and then 0x32.
    EXPECT_EQ(of(out, 32), hmac(confirm_key, cat({text("qvlfR"), Bytes{6}, text("STUDIO"), Bytes{0x23, 0x32}})));
}

TEST(PairValues, CleanPeerName) {
    // Control bytes below 0x20, quotes and backslashes are dropped, while 0x7f and bytes of UTF-8
    // characters stay. A name with nothing left becomes "PC". The case with a NUL gives its length
    // of 5, as the string would otherwise end at "ab".
    const std::pair<std::string, std::string> cases[] = {
        {"STUDIO-PC", "STUDIO-PC"},
        {std::string(80, 'x'), std::string(63, 'x')},
        {"\x01\x02\t\n\x1f", "PC"},
        {"", "PC"},
        {"a\"b\\c\x7f", "abc\x7f"},
        {std::string("ab\0cd", 5), "abcd"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(qvlink::clean_peer_name(in), want);
}

TEST(PairValues, ShownPeerNameEndsOnAWholeCharacter) {
    std::string e40, e31;
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
    for (int i = 0; i < 31; ++i) e31 += "\xC3\xA9";
    // Each é takes two bytes, so 40 of them make 80. A cut at 63 bytes would split the 32nd, and
    // the shown name steps back to 31 whole characters, 62 bytes. In "\x01\xC3" the control byte
    // and the lone lead byte both go, which leaves "PC".
    const std::pair<std::string, std::string> cases[] = {
        {"STUDIO-PC", "STUDIO-PC"},
        {std::string(80, 'x'), std::string(63, 'x')},
        {e40, e31},
        {"\x01\xC3", "PC"},
        {"a\"b\\c", "abc"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(qvlink::shown_peer_name(in), want);
    // The confirmation still covers the byte-cut name.
    EXPECT_EQ(qvlink::clean_peer_name(e40), e31 + "\xC3");
}

// AES-128-GCM through OpenSSL with the key and nonce built by hand.
Bytes gcm128(const Bytes& key, const Bytes& nonce, const Bytes& in, Bytes& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int len = 0;
    // The first init only picks the cipher, so that the nonce length can be set before the second
    // init supplies key and nonce.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    // GCM adds no bytes here, but the tag can only be fetched after this call.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    tag.resize(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(MediaCrypt, MatchesItsDefinitionAndRoundTrips) {
    const Bytes secret = filled(32, 5);
    const Bytes plain = text("{\"list\":[{\"name\":\"main\",\"key\":\"live_123\"}]}");
    Bytes ct(plain.size()), tag(16);
    // The last argument picks the direction: false seals and writes the tag, true opens and checks
    // the tag it is given.
    ASSERT_TRUE(qvlink::media_crypt(secret.data(), 'S', 0x0102030405060708ull, plain.data(), plain.size(), ct.data(),
                                    tag.data(), false));

    Bytes key = hmac(secret, text("qvl-media1"));
    // AES-128 takes the first 16 of the 32 HMAC bytes.
    key.resize(16);
    // Twelve bytes: the direction letter, three zeros, then the 64-bit counter with its high byte
    // first.
    const Bytes nonce{'S', 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes want_tag;
    EXPECT_EQ(ct, gcm128(key, nonce, plain, want_tag));
    EXPECT_EQ(tag, want_tag);

    // The same counter gives the same bytes; another counter does not.
    Bytes again(plain.size()), tag2(16);
    ASSERT_TRUE(qvlink::media_crypt(secret.data(), 'S', 0x0102030405060708ull, plain.data(), plain.size(),
                                    again.data(), tag2.data(), false));
    EXPECT_EQ(again, ct);
    ASSERT_TRUE(qvlink::media_crypt(secret.data(), 'S', 9, plain.data(), plain.size(), again.data(), tag2.data(),
                                    false));
    EXPECT_NE(again, ct);

    Bytes back(plain.size());
    ASSERT_TRUE(qvlink::media_crypt(secret.data(), 'S', 0x0102030405060708ull, ct.data(), ct.size(), back.data(),
                                    tag.data(), true));
    EXPECT_EQ(back, plain);
    Bytes bad = tag;
    // One flipped bit in the last tag byte must be enough to fail, which shows that the full 16
    // bytes are compared.
    bad[15] ^= 0x01;
    EXPECT_FALSE(qvlink::media_crypt(secret.data(), 'S', 0x0102030405060708ull, ct.data(), ct.size(), back.data(),
                                     bad.data(), true));
    // The direction letter is part of the nonce, so data sealed as 'S' must not open as 'R' even
    // with the right counter and tag.
    EXPECT_FALSE(qvlink::media_crypt(secret.data(), 'R', 0x0102030405060708ull, ct.data(), ct.size(), back.data(),
                                     tag.data(), true));
}

}  // namespace
