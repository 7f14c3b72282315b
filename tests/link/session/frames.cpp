// Sealed frames of link versions 2, 3 and 4. The known lines were computed
// independently (Python's hmac and base64 modules, a separate AES-GCM
// implementation, the ECDH pair from the openssl command line), so a layout
// mistake shared by both ends of the link cannot pass.
#include "link/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "link/protocol_constants.h"
#include "tests/link/support/hexbytes.h"

using qvtest::hex;
using qvtest::unhex;

namespace {

const auto status_key = unhex("b07ffa2ca9b5f521922b58b4e5992ded76f8211b232690c10678f9df35f67b8d");
const auto nr = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
const auto ns = unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const auto er = unhex(
    "d2428aced4bb93104ff3bcfa8394da5e9b02124e01360c3fc75e60312b80704adccdd99d1ce4f06b0967f4c17bdeed582760a46775c6291c4df8dfcbde070ac0");
const auto es = unhex(
    "de1004896752529606aca9db0d674d31f19ec952a417cc97d286ff3a14c89ace50e5a487473ffe0cab26d71018aa88ad5d6254a8af4289f650e469b2df73bdfd");
const auto shared = unhex("e7572e75a2317723ded7385ebdb62e7e710f3af8dbf5a21f5536e903a582497a");
// Versions 2 and 3 get this session key directly, so their tests cover the frame format and not
// how the key is derived.
const auto key_v23 = unhex("c9dd440826cd2d5ae052f13cd837c427a736d051eb1942b2af533a3485ccf9ae");

constexpr std::uint8_t S = qvlink::proto::role_sender;
constexpr std::uint8_t R = qvlink::proto::role_receiver;

// The two ends of one session: the Gaming PC (own role S) and the Streaming PC (R).
struct Pair {
    // Moving a Pair moves only the pointers, so make_pair can return it while each Sess stays
    // where it was created.
    std::unique_ptr<qvlink::Sess> gpc = std::make_unique<qvlink::Sess>();
    std::unique_ptr<qvlink::Sess> spc = std::make_unique<qvlink::Sess>();
};

// The flags build on each other: version 2 sets neither, version 3 sets v3 only, and version 4
// sets both.
void set_roles(qvlink::Sess& s, std::uint8_t own, std::uint8_t peer, int version) {
    s.own_role = own;
    s.peer_role = peer;
    s.v3 = version >= 3;
    s.v4 = version == 4;
}

// In version 4 both ends derive from the same inputs and only the two roles at the end are
// swapped, which is what makes one end's sending key the other's receiving key. Versions 2 and 3
// share a single key for both directions, so there the roles have to tell them apart.
Pair make_pair(int version) {
    Pair p;
    if (version == 4) {
        EXPECT_TRUE(p.gpc->derive_v4(status_key.data(), shared.data(), nr.data(), ns.data(), er.data(), es.data(), S, R));
        EXPECT_TRUE(p.spc->derive_v4(status_key.data(), shared.data(), nr.data(), ns.data(), er.data(), es.data(), R, S));
    } else {
        std::copy(key_v23.begin(), key_v23.end(), p.gpc->key);
        std::copy(key_v23.begin(), key_v23.end(), p.spc->key);
    }
    set_roles(*p.gpc, S, R, version);
    set_roles(*p.spc, R, S, version);
    return p;
}

// seq is the test's own number inside the object, separate from the frame counter n that seal
// assigns.
std::string ping(std::uint64_t seq) { return "{\"t\":\"ping\",\"seq\":" + std::to_string(seq) + "}"; }

TEST(LinkFrames, Version4KeysMatchIndependentDerivation) {
    Pair p = make_pair(4);
    EXPECT_EQ(hex(p.gpc->key, 32), "5219b6e7297b1d415404e332d9b578aac794e97f19bfb539e113e858cd4f0a6f");
    EXPECT_EQ(hex(p.gpc->send_dir.key, 32), "b8578ccff3c44b9def0607b15881b1ca45368607ba003696eca9b358f9545b36");
    EXPECT_EQ(hex(p.gpc->recv_dir.key, 32), "c16309e23848690ba95510a8bea0baa2bca8301d487033224dd8f79d76d7fc33");
    EXPECT_EQ(p.gpc->send_dir.epoch_len, 4096u);
    // Only the keys of one end are compared with known values; this line ties the other end to
    // them.
    EXPECT_EQ(hex(p.spc->send_dir.key, 32), hex(p.gpc->recv_dir.key, 32));
}

TEST(LinkFrames, KnownLines) {
    {
        Pair p = make_pair(2);
        // The counter holds the last number used and is raised before sealing, so 4 gives a frame
        // with n = 5. Version 2 leaves the object readable: n goes in behind the first member and
        // the MAC is added at the end.
        p.gpc->send_counter = 4;
        EXPECT_EQ(qvlink::seal(*p.gpc, "{\"t\":\"x\",\"a\":1}"),
                  "{\"t\":\"x\",\"n\":5,\"a\":1,\"mac\":\"3ee8c49cfdbf9b151fde2fd96a5eff2d9e93c6f6bfaf11b838f6c8a17d409157\"}");
    }
    {
        Pair p = make_pair(3);
        // Version 3 hides the whole object, its type included, in d. The 20 bytes of the object
        // and a 16-byte tag make 36 bytes, or 48 base64 digits.
        EXPECT_EQ(qvlink::seal(*p.gpc, "{\"t\":\"status\",\"a\":1}"),
                  "{\"t\":\"e\",\"n\":1,\"d\":\"usLulo8+QdWBkA/quTI3P5JV7/S0XSddt39b+gmYHAYQDtB+\"}");
    }
    {
        Pair p = make_pair(4);
        const std::string s1 = qvlink::seal(*p.gpc, ping(1));
        EXPECT_EQ(s1, "{\"t\":\"e4\",\"n\":1,\"d\":\"wTj9az6zzmXdI1b8HqBXvPruuSBzXdYuUTYF8/FbCoqhu4iJ\"}");
        // The same object with the same number gives different text from the other end, because
        // each direction has its own key.
        const std::string r1 = qvlink::seal(*p.spc, ping(1));
        EXPECT_EQ(r1, "{\"t\":\"e4\",\"n\":1,\"d\":\"bFHZTmVqYeOHSzAR8rNFGYMXSRTQOhW7Gp1JimdEgWsC7irg\"}");
        std::string out;
        ASSERT_EQ(qvlink::open_frame(*p.gpc, r1, out), qvlink::FrameErr::ok);
        EXPECT_EQ(out, ping(1));
        ASSERT_EQ(qvlink::open_frame(*p.spc, s1, out), qvlink::FrameErr::ok);
        EXPECT_EQ(out, ping(1));
    }
}

TEST(LinkFrames, EpochBoundaryUsesTheRatchetedKey) {
    Pair p = make_pair(4);
    std::string line, out;
    // Seals frames 1 to 4095 only to move the counter up; the ratchet depends on the number of
    // frames, not on their content.
    for (std::uint64_t n = 1; n < 4096; ++n) ASSERT_FALSE(qvlink::seal(*p.gpc, ping(n)).empty());
    // The 4096th frame still uses the first key, the 4097th the ratcheted one.
    line = qvlink::seal(*p.gpc, ping(4096));
    EXPECT_EQ(line, "{\"t\":\"e4\",\"n\":4096,\"d\":\"LY2QOS98EbRNIzp/TeJubKz7rp3gKpmzgo5C/v9lsJOsts5IXTSX\"}");
    EXPECT_EQ(p.gpc->send_dir.epoch, 0u);
    // The epoch is (n - 1) / 4096: 4095 / 4096 is 0 for frame 4096, and 4096 / 4096 is 1 for frame
    // 4097. Both ends must switch at the same frame, or the receiver would try the wrong key.
    line = qvlink::seal(*p.gpc, ping(4097));
    EXPECT_EQ(line, "{\"t\":\"e4\",\"n\":4097,\"d\":\"QbwngVIDtFBb1EanJLYPr1eh8gC0yJRwBHTT2aFXSS3qHwF3YHpy\"}");
    EXPECT_EQ(p.gpc->send_dir.epoch, 1u);
    EXPECT_EQ(p.gpc->send_counter, 4097u);

    // The other direction ratchets on its own: frame 8193 is in epoch 2.
    for (std::uint64_t n = 1; n < 8193; ++n) ASSERT_FALSE(qvlink::seal(*p.spc, ping(n)).empty());
    // (8193 - 1) / 4096 is 2, so this line comes out right only if the key was ratcheted twice,
    // one step building on the other.
    line = qvlink::seal(*p.spc, ping(8193));
    EXPECT_EQ(line, "{\"t\":\"e4\",\"n\":8193,\"d\":\"kL6QvngJtI3CZ1kW/8fMdOr9Q3A2NxVdfIulIMx9Fup/tVMtnnz2\"}");
}

// The parameter is the link version; the instantiation further down runs each of these tests for
// 2, 3 and 4.
class LinkFramesByVersion : public ::testing::TestWithParam<int> {};

TEST_P(LinkFramesByVersion, RoundTripsBothWaysAcrossReKeys) {
    Pair p = make_pair(GetParam());
    std::string out;
    // 9000 frames each way pass both changes of epoch, at 4097 and at 8193, with sender and
    // receiver in step.
    for (std::uint64_t n = 1; n <= 9000; ++n) {
        const std::string up = qvlink::seal(*p.gpc, ping(n));
        ASSERT_EQ(qvlink::open_frame(*p.spc, up, out), qvlink::FrameErr::ok) << "frame " << n;
        // Searches for the number instead of comparing the whole text, because version 2 returns
        // the object with n added to it.
        ASSERT_NE(out.find("\"seq\":" + std::to_string(n)), std::string::npos);
        const std::string down = qvlink::seal(*p.spc, ping(n));
        ASSERT_EQ(qvlink::open_frame(*p.gpc, down, out), qvlink::FrameErr::ok) << "frame " << n;
    }
    EXPECT_EQ(p.gpc->send_counter, 9000u);
    EXPECT_EQ(p.gpc->recv_counter, 9000u);
}

TEST_P(LinkFramesByVersion, RefusesTamperedReplayedReorderedAndReflected) {
    Pair p = make_pair(GetParam());
    std::string out;
    const std::string f1 = qvlink::seal(*p.gpc, ping(1));
    const std::string f2 = qvlink::seal(*p.gpc, ping(2));
    const std::string f3 = qvlink::seal(*p.gpc, ping(3));

    // Reflection: a side never accepts its own frame.
    EXPECT_EQ(qvlink::open_frame(*p.gpc, f1, out), qvlink::FrameErr::forged);

    // Tampered: one changed character anywhere in the protected part.
    std::string bad = f1;
    // A version 2 line ends in the MAC followed by a quote and a brace, so the third character
    // from the end is the last MAC digit. In the other versions the marker is 6 characters long,
    // so adding 8 lands on the third base64 digit of d.
    const std::size_t at = GetParam() == 2 ? bad.size() - 3 : bad.find(",\"d\":\"") + 8;
    bad[at] = bad[at] == 'A' || bad[at] == '0' ? 'B' : 'A';
    EXPECT_EQ(qvlink::open_frame(*p.spc, bad, out), qvlink::FrameErr::forged);
    // A refused frame must not use up a number; otherwise one bad line would make the genuine
    // frame 1 out of order.
    EXPECT_EQ(p.spc->recv_counter, 0u);

    // Reordered: frame 2 before frame 1 is refused; the genuine order still works.
    EXPECT_EQ(qvlink::open_frame(*p.spc, f2, out), qvlink::FrameErr::out_of_order);
    ASSERT_EQ(qvlink::open_frame(*p.spc, f1, out), qvlink::FrameErr::ok);
    // Replayed.
    EXPECT_EQ(qvlink::open_frame(*p.spc, f1, out), qvlink::FrameErr::out_of_order);
    // Dropped: skipping frame 2 is refused, then frame 2 and 3 come in order.
    EXPECT_EQ(qvlink::open_frame(*p.spc, f3, out), qvlink::FrameErr::out_of_order);
    // The receiver takes exactly the last accepted number plus one. The refused frame 3 changed
    // nothing, so 2 and then 3 still open.
    ASSERT_EQ(qvlink::open_frame(*p.spc, f2, out), qvlink::FrameErr::ok);
    ASSERT_EQ(qvlink::open_frame(*p.spc, f3, out), qvlink::FrameErr::ok);
    EXPECT_NE(out.find("\"seq\":3}"), std::string::npos) << out;
    EXPECT_EQ(p.spc->recv_counter, 3u);

    // Truncated lines and garbage.
    EXPECT_EQ(qvlink::open_frame(*p.spc, f3.substr(0, f3.size() - 1), out), qvlink::FrameErr::malformed);
    // The form of a line is checked before its number: the truncated copy of frame 3 is reported
    // as malformed although that number has already been accepted.
    EXPECT_EQ(qvlink::open_frame(*p.spc, "", out), qvlink::FrameErr::malformed);
    EXPECT_EQ(qvlink::open_frame(*p.spc, "{\"t\":\"ping\"}", out), qvlink::FrameErr::malformed);
}

TEST(LinkFrames, ARefusalLeavesItsReasonInTheLog) {
    testing::internal::CaptureStderr();
    // Success writes nothing, so the captured text below must consist of the one refusal.
    EXPECT_TRUE(qvlink::frame_opened(qvlink::FrameErr::ok, "status link"));
    EXPECT_FALSE(qvlink::frame_opened(qvlink::FrameErr::out_of_order, "status link"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "status link: frame out of order\n");
}

TEST_P(LinkFramesByVersion, RefusesObjectsItCannotSeal) {
    Pair p = make_pair(GetParam());
    // A sealable object opens with a brace and has "t" as its first member. These three have no
    // member at all, another first member, and a bracket in place of the brace.
    EXPECT_EQ(qvlink::seal(*p.gpc, "{}"), "");
    EXPECT_EQ(qvlink::seal(*p.gpc, "{\"a\":1,\"b\":2}"), "");
    EXPECT_EQ(qvlink::seal(*p.gpc, "[\"t\":\"x\"]"), "");
    // A refused object takes no number. If it did, the next frame would leave a gap and the peer
    // would refuse it as out of order.
    EXPECT_EQ(p.gpc->send_counter, 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, LinkFramesByVersion, ::testing::Values(2, 3, 4));

TEST(LinkFrames, SealedSizeLimit) {
    for (int version : {3, 4}) {
        Pair p = make_pair(version);
        // Builds an object of exactly len bytes: the padding fills what the opening text and the
        // two closing characters leave free.
        auto object = [](std::size_t len) {
            std::string s = "{\"t\":\"x\",\"p\":\"";
            s.append(len - s.size() - 2, 'a');
            return s + "\"}";
        };
        // With its 16-byte tag the object has 98256 bytes, which is 32752 full groups of three and
        // so 131008 base64 digits. One byte more starts another group of four digits.
        const std::string fits = qvlink::seal(*p.gpc, object(98240));
        ASSERT_FALSE(fits.empty()) << version;
        EXPECT_LE(fits.size(), qvlink::max_line);
        EXPECT_EQ(qvlink::seal(*p.gpc, object(98241)), "") << version;
        std::string out;
        ASSERT_EQ(qvlink::open_frame(*p.spc, fits, out), qvlink::FrameErr::ok);
        EXPECT_EQ(out.size(), 98240u);
    }
}

TEST(LinkFrames, Version2UsesTheLastMacMember) {
    Pair p = make_pair(2);
    // The inner "mac" is ordinary data. A reader that cut at the first match would check the wrong
    // digits and lose part of the object; the result below keeps the inner member and drops only
    // the one that seal added.
    const std::string plain = "{\"t\":\"x\",\"o\":{\"a\":1,\"mac\":\"zz\"}}";
    const std::string line = qvlink::seal(*p.gpc, plain);
    std::string out;
    ASSERT_EQ(qvlink::open_frame(*p.spc, line, out), qvlink::FrameErr::ok);
    EXPECT_EQ(out, "{\"t\":\"x\",\"n\":1,\"o\":{\"a\":1,\"mac\":\"zz\"}}");
    // Upper-case MAC digits are accepted.
    Pair q = make_pair(2);
    std::string upper = qvlink::seal(*q.gpc, "{\"t\":\"x\"}");
    // The line ends in 64 MAC digits, a quote and a brace, so the digits run from size - 66 up to,
    // but not including, size - 2.
    for (std::size_t i = upper.size() - 66; i < upper.size() - 2; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(qvlink::open_frame(*q.spc, upper, out), qvlink::FrameErr::ok);
}

TEST(LinkFrames, Version2RefusesTextsThatWouldMakeABrokenLine) {
    Pair p = make_pair(2);
    // Version 2 adds the MAC to the text itself instead of wrapping it, so the text has to end in
    // its closing brace. One of these lacks the brace, the other has a space behind it.
    EXPECT_EQ(qvlink::seal(*p.gpc, "{\"t\":\"unterminated"), "");
    EXPECT_EQ(qvlink::seal(*p.gpc, "{\"t\":\"x\"} "), "");
    EXPECT_EQ(p.gpc->send_counter, 0u);
}

TEST(LinkFrames, Version4ShortPayloadRefusedBeforeDecryption) {
    Pair p = make_pair(4);
    // 17 bytes: a tag and a one-byte object.
    const std::string line = "{\"t\":\"e4\",\"n\":1,\"d\":\"" + std::string("AAAAAAAAAAAAAAAAAAAAAA==") + "\"}";
    std::string out;
    EXPECT_NE(qvlink::open_frame(*p.spc, line, out), qvlink::FrameErr::ok);
    // The refused frame leaves the receiving counter where it was, so frame 1 is still the next
    // one expected.
    EXPECT_EQ(p.spc->recv_dir.last, 0u);
    EXPECT_EQ(p.spc->recv_dir.key_obj.valid(), false) << "no decryption was attempted";
}

TEST(LinkFrames, CounterLimits) {
    {
        Pair p = make_pair(3);
        p.gpc->send_counter = 9223372036854775805ULL;  // 2^63 - 3
        // This frame gets n = 2^63 - 2, the highest number allowed; the next would be 2^63 - 1 and
        // seal returns an empty string.
        EXPECT_FALSE(qvlink::seal(*p.gpc, ping(1)).empty());
        EXPECT_EQ(qvlink::seal(*p.gpc, ping(2)), "");
    }
    {
        Pair p = make_pair(4);
        // Near the end of the counter space (keys stay at their epoch: only the limit matters here).
        p.gpc->send_dir.last = (1ULL << 62) - 2;
        // Keeps the epoch in line with the counter. (2^62 - 2) / 4096 rounds down to 2^50 - 1,
        // which is also the epoch of frame 2^62 - 1, so no ratchet step is due.
        p.gpc->send_dir.epoch = ((1ULL << 62) - 2) / 4096;
        EXPECT_FALSE(qvlink::seal(*p.gpc, ping(1)).empty());  // n = 2^62 - 1
        EXPECT_EQ(qvlink::seal(*p.gpc, ping(2)), "");         // n = 2^62
        std::string out;
        // Makes 2^62 the very next number, so the refusal below comes from the limit and not from
        // the order. The 40-byte payload is also longer than a tag.
        p.spc->recv_dir.last = (1ULL << 62) - 1;
        p.spc->recv_dir.epoch = ((1ULL << 62) - 1) / 4096;
        EXPECT_FALSE(p.spc->recv_dir.open(1ULL << 62, std::string(40, 'x'), out));
    }
    {
        // n beyond 2^63 - 2 or without digits never parses.
        Pair p = make_pair(4);
        std::string out;
        EXPECT_NE(qvlink::open_frame(*p.spc, "{\"t\":\"e4\",\"n\":9223372036854775807,\"d\":\"AAAAAAAAAAAAAAAAAAAAAAAA\"}", out),
                  qvlink::FrameErr::ok);
        EXPECT_NE(qvlink::open_frame(*p.spc, "{\"t\":\"e4\",\"n\":,\"d\":\"AAAAAAAAAAAAAAAAAAAAAAAA\"}", out),
                  qvlink::FrameErr::ok);
        // Numbering starts at 1, so 0 does not belong to any frame.
        EXPECT_NE(qvlink::open_frame(*p.spc, "{\"t\":\"e4\",\"n\":0,\"d\":\"AAAAAAAAAAAAAAAAAAAAAAAA\"}", out),
                  qvlink::FrameErr::ok);
    }
}

TEST(LinkFrames, WipeClearsKeysAndDirections) {
    Pair p = make_pair(4);
    // Sealing one frame first raises the counter to 1, so the checks after wipe have something to
    // show.
    ASSERT_FALSE(qvlink::seal(*p.gpc, ping(1)).empty());
    p.gpc->wipe();
    EXPECT_EQ(hex(p.gpc->key, 32), std::string(64, '0'));
    EXPECT_EQ(hex(p.gpc->send_dir.key, 32), std::string(64, '0'));
    EXPECT_FALSE(p.gpc->send_dir.ready);
    EXPECT_FALSE(p.gpc->send_dir.key_obj.valid());
    // Wiping also clears the version flags, so the session has to be given its version again
    // before it is used for 3 or 4.
    EXPECT_EQ(p.gpc->v3 | p.gpc->v4, 0);
    EXPECT_EQ(p.gpc->send_counter, 0u);
}

}  // namespace
