/*
 * Checks hex and Base64 conversion against fixed examples, against OpenSSL and over the whole byte
 * range. Base64 has a table path and, on some machines, a vector path, and the broad tests run
 * through on_each_path so that both must give the same answers. The decoders differ in strictness:
 * the plain one wants whole padded groups, the bounded one also limits the size and refuses
 * leftover bits, and the lenient one does without padding. The path choice is shared state that
 * outlives a test, so it is put back after use.
 */
#include "common/bytes/base64.h"
#include "common/bytes/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Hex, LowerCaseOutput) {
    const std::uint8_t bytes[] = {0x00, 0x0A, 0xBC, 0xFF};
    EXPECT_EQ(qv::hex_lower(bytes, 4), "000abcff");
    EXPECT_EQ(qv::hex_lower(bytes, 0), "");
    // A negative count is treated like zero and not turned into a huge unsigned length.
    EXPECT_EQ(qv::hex_lower(bytes, -3), "");
    EXPECT_EQ(qv::hex_lower("\x01\xfe"s), "01fe");

    // Eight digits and the terminator fill the nine bytes exactly. With zero bytes the function
    // still writes the terminator, which is why the old digits vanish in the second check.
    char buf[9] = "xxxxxxxx";
    qv::hex_lower_to(bytes, 4, buf);
    EXPECT_STREQ(buf, "000abcff");
    qv::hex_lower_to(bytes, 0, buf);
    EXPECT_STREQ(buf, "");
}

TEST(Hex, ParseAcceptsEitherCaseAndExactLengthOnly) {
    std::uint8_t out[2] = {};
    EXPECT_TRUE(qv::hex_to_bytes("0A0b", out, 2));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x0B);
    // The text must have exactly two digits per byte wanted: three and five characters fail for
    // two bytes, and a leading space is not skipped.
    for (const char* bad : {"0A0", "0A0b0", "0G00", "", " 0A0"}) {
        EXPECT_FALSE(qv::hex_to_bytes(bad, out, 2)) << bad;
    }
    EXPECT_TRUE(qv::hex_to_bytes("", out, 0));
}

// Unlike hex_to_bytes, which takes both cases, these predicates accept lower case alone, the form
// that hex_lower writes.
TEST(Hex, LengthPredicateRefusesUpperCase) {
    EXPECT_TRUE(qv::is_hex_of_len("0a0b", 4));
    EXPECT_FALSE(qv::is_hex_of_len("0A0B", 4));
    EXPECT_FALSE(qv::is_hex_of_len("0a0", 4));
    EXPECT_FALSE(qv::is_hex_of_len("0a0g", 4));
    EXPECT_TRUE(qv::is_hex64(std::string(64, 'f')));
    EXPECT_FALSE(qv::is_hex64(std::string(63, 'f')));
}

TEST(Base64, EncodesRfc4648Vectors) {
    // The lengths 0 to 6 go twice through the remainders 0, 1 and 2 of a three-byte group, so each
    // kind of padding appears.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(qv::base64_encode(std::string_view(plain)), coded);
    }
}

TEST(Base64, UrlAlphabetHasNoPadding) {
    const std::string bytes = "\xfb\xff"s;
    // FB FF splits into 111110, 111111 and 1111 filled up with 00, so the values are 62, 63 and
    // 60. The first two are the characters that differ between the alphabets.
    EXPECT_EQ(qv::base64_encode(bytes), "+/8=");
    EXPECT_EQ(qv::base64url_encode(bytes), "-_8");
    EXPECT_EQ(qv::base64url_encode("a"s), "YQ");
    // FB EF BE is the 6-bit value 62 four times over, so each position of a group yields the
    // changed character.
    EXPECT_EQ(qv::base64url_encode("\xfb\xef\xbe"s), "----");
}

// Runs body with the table-driven code alone, then with the vector code
// where this machine has it, and puts back the choice made at start.
template <class Body>
void on_each_path(Body body) {
    const bool was = qv::base64_using_vectors();
    std::vector<bool> paths = {false};
    if (qv::base64_vectors_available()) paths.push_back(true);
    for (bool vectors : paths) {
        ASSERT_TRUE(qv::base64_use_vectors(vectors));
        SCOPED_TRACE(vectors ? "vectors" : "tables");
        // A failed ASSERT inside body leaves body alone, so the other path still runs and the
        // first choice is still restored.
        body();
    }
    qv::base64_use_vectors(was);
}

TEST(Base64, RoundTripAgreesWithOpenSsl) {
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 130; ++len) lengths.push_back(len);
    for (std::size_t len : {1000u, 65536u, 65537u, 87382u}) lengths.push_back(len);
    on_each_path([&] {
        // The generator is seeded anew in each run of the body, so both paths encode the same
        // bytes.
        std::mt19937 rng(7);
        for (std::size_t len : lengths) {
            std::vector<std::uint8_t> bytes(len);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            // EVP_EncodeBlock writes four characters per started group and a terminating zero that
            // its result does not count. For len 4 that is 4 * 2 + 1 = 9 bytes with n = 8, and the
            // resize cuts the zero off.
            std::string theirs(4 * ((len + 2) / 3) + 1, '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), bytes.data(),
                                          static_cast<int>(len));
            theirs.resize(static_cast<std::size_t>(n));
            const std::string ours = qv::base64_encode(bytes);
            ASSERT_EQ(ours, theirs) << len;
            // base64_encode_to is given no output size, so the caller has to provide the full
            // encoded length beforehand.
            std::string into(ours.size(), '\0');
            qv::base64_encode_to(bytes.data(), bytes.size(), into.data());
            EXPECT_EQ(into, theirs) << len;
            // The URL form differs only in two characters and the padding.
            std::string url = theirs;
            std::replace(url.begin(), url.end(), '+', '-');
            std::replace(url.begin(), url.end(), '/', '_');
            // For an empty text find_last_not_of returns npos, and npos + 1 wraps to 0, so the
            // erase has a valid start and removes nothing.
            url.erase(url.find_last_not_of('=') + 1);
            EXPECT_EQ(qv::base64url_encode(bytes), len == 0 ? "" : url) << len;

            std::vector<std::uint8_t> back;
            ASSERT_TRUE(qv::base64_decode(ours, back)) << len;
            EXPECT_EQ(back, bytes);
            back.clear();
            // The bounded form refuses an empty text, and anything one byte too large.
            EXPECT_EQ(qv::base64_decode_max(ours, back, len), len > 0) << len;
            if (len > 0) {
                EXPECT_EQ(back, bytes);
                EXPECT_FALSE(qv::base64_decode_max(ours, back, len - 1)) << len;
            }
            back.clear();
            ASSERT_TRUE(qv::base64_decode_lenient(ours, back));
            EXPECT_EQ(back, bytes);
        }
    });
}

// Every byte value in every place of a long text, on both paths: accepted
// exactly when it is in the standard alphabet, and then decoded to its value.
TEST(Base64, EveryCharacterInEveryPlaceOfALongText) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A stands for the value 0, so apart from the changed character the whole text decodes to zero
    // bytes.
    std::string text(96, 'A');
    on_each_path([&] {
        // Steps of 7 reach the places 0 to 91, and since 7 and 4 share no factor, all four
        // positions within a group occur. The last place, 95, is not visited, so '=' is out of
        // place wherever it lands and must be refused.
        for (std::size_t at = 0; at < text.size(); at += 7) {
            for (int c = 0; c < 256; ++c) {
                std::string t = text;
                t[at] = static_cast<char>(c);
                const std::size_t value = alphabet.find(static_cast<char>(c));
                // The old content shows that a refused text empties out instead of leaving it
                // untouched.
                std::string out = "junk";
                const bool ok = qv::base64_decode(t, out);
                ASSERT_EQ(ok, value != std::string::npos) << at << " " << c;
                if (!ok) {
                    EXPECT_EQ(out, "");
                    continue;
                }
                // The value's 6 bits land at bit 6 * (at % 4) from the top of its group's 24.
                const std::uint32_t group = static_cast<std::uint32_t>(value) << (18 - 6 * (at % 4));
                const std::size_t first = at / 4 * 3;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const std::uint8_t want =
                        i >= first && i < first + 3 ? static_cast<std::uint8_t>(group >> (16 - 8 * (i - first))) : 0;
                    ASSERT_EQ(static_cast<std::uint8_t>(out[i]), want) << at << " " << c << " byte " << i;
                }
            }
        }
    });
}

struct DecodeCase {
    const char* text;
    bool strict_ok;   // base64_decode
    bool max_ok;      // base64_decode_max with a maximum of 16
    const char* out;  // decoded bytes when accepted
};

TEST(Base64, DecodeRulesPerVariant) {
    // In "YR==" the R is 17, or 010001: its top two bits complete the letter a and the lower four,
    // 0001, are left over. In "YWJ=" the J is 001001 and leaves 01.
    const DecodeCase cases[] = {
        {"", true, false, ""},
        {"YQ==", true, true, "a"},
        {"YR==", true, false, "a"},      // leftover bits set: accepted only by the plain form
        {"YWI=", true, true, "ab"},
        {"YWJ=", true, false, "ab"},
        {"YWJj", true, true, "abc"},
        {"YQ=", false, false, ""},       // length not a multiple of 4
        {"Y===", false, false, ""},
        {"YQ=a", false, false, ""},
        {"Y=Q=", false, false, ""},
        {"====", false, false, ""},
        {"YQ==YQ==", false, false, ""},  // padding before the last group
        {"YW*j", false, false, ""},
        {"YWJj\n", false, false, ""},
        {"YW-_", false, false, ""},      // URL alphabet is not standard Base64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "junk";
        EXPECT_EQ(qv::base64_decode(c.text, out), c.strict_ok);
        if (c.strict_ok) {
            EXPECT_EQ(out, c.out);
        }
        out = "junk";
        // The limit of 16 is far above what these texts can hold, so a refusal here comes from the
        // form of the text and not from its size.
        EXPECT_EQ(qv::base64_decode_max(c.text, out, 16), c.max_ok);
        if (c.max_ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Base64, DecodeMaxChecksTheSizeFirst) {
    std::string out;
    EXPECT_FALSE(qv::base64_decode_max("YWJj", out, 2));
    EXPECT_TRUE(qv::base64_decode_max("YWJj", out, 3));
    EXPECT_EQ(out, "abc");
    // The limit applies to the decoded size with the padding taken off: "YQ==" fits into 1 byte
    // although a full group holds 3.
    EXPECT_TRUE(qv::base64_decode_max("YQ==", out, 1));
    EXPECT_FALSE(qv::base64_decode_max("YWI=", out, 1));
}

TEST(Base64, LenientStopsAtPaddingAndRefusesStrangers) {
    std::string out;
    EXPECT_TRUE(qv::base64_decode_lenient("YWJj=xyz", out));
    EXPECT_EQ(out, "abc");
    // Six characters without padding are enough here: the last two carry 12 bits, of which 8 make
    // the d.
    EXPECT_TRUE(qv::base64_decode_lenient("YWJjZA", out));
    EXPECT_EQ(out, "abcd");
    // The leftover bits that base64_decode_max refuses in "YR==" are ignored here.
    EXPECT_TRUE(qv::base64_decode_lenient("YR", out));
    EXPECT_EQ(out, "a");
    EXPECT_FALSE(qv::base64_decode_lenient("YW*j", out));
    EXPECT_TRUE(qv::base64_decode_lenient("", out));
    EXPECT_EQ(out, "");
}

}  // namespace
