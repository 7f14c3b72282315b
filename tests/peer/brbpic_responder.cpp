// The stand-in's picture side: reassembly in order, the hash check, its own
// size limit and the knobs, as the Gaming PC's refusal paths need them.
#include <gtest/gtest.h>

#include "common/bytes/base64.h"
#include "common/bytes/sha256.h"
#include "peer/brbpic_responder.h"

namespace {

using qvpeer::BrbPicResponder;

// Leaving sha empty announces the true hash of data; passing one lets a test announce a false
// hash. The byte count is taken from data, so a test can break it later by sending a different
// amount in the chunks.
std::string begin(const std::string& id, const std::string& data, const std::string& sha = "") {
    return "{\"t\":\"brbpic.begin\",\"id\":\"" + id + "\",\"bytes\":" + std::to_string(data.size()) + ",\"sha256\":\"" +
           (sha.empty() ? qv::sha256_hex(data) : sha) + "\",\"w\":4,\"h\":3}";
}
std::string chunk(const std::string& id, int n, const std::string& part) {
    return "{\"t\":\"brbpic.chunk\",\"id\":\"" + id + "\",\"n\":" + std::to_string(n) + ",\"data\":\"" +
           qv::base64_encode(part) + "\"}";
}
std::string end(const std::string& id) { return "{\"t\":\"brbpic.end\",\"id\":\"" + id + "\"}"; }

TEST(BrbPicResponder, ReassemblesInOrderAndChecksTheHash) {
    BrbPicResponder r;
    const std::string data = "0123456789";
    EXPECT_EQ(r.answer(begin("a", data)), "{\"t\":\"brbpic.begin\",\"ok\":1}");
    EXPECT_EQ(r.answer(chunk("a", 0, "01234")), "{\"t\":\"brbpic.chunk\",\"ok\":1}");
    // Chunk 0 has arrived, so 1 is due and a second 0 is refused. The refusal does not end the
    // transfer: chunk 1 is still accepted below.
    EXPECT_EQ(r.answer(chunk("a", 0, "56789")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"order\"}");
    // The number 1 is the one due here, so the foreign id is the sole reason for the refusal.
    EXPECT_EQ(r.answer(chunk("b", 1, "56789")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"id\"}");
    EXPECT_EQ(r.answer(chunk("a", 1, "56789")), "{\"t\":\"brbpic.chunk\",\"ok\":1}");
    // The hash covers exactly the ten announced bytes, which shows that the two refused chunks
    // added nothing.
    EXPECT_EQ(r.answer(end("a")), "{\"t\":\"brbpic.end\",\"ok\":1,\"pic\":\"" + qv::sha256_hex(data) + "\"}");
    EXPECT_EQ(r.held(), qv::sha256_hex(data));
    EXPECT_EQ(r.held_bytes(), data);

    // A picture whose bytes do not match the announced hash is not kept.
    EXPECT_EQ(r.answer(begin("c", "abc", std::string(64, 'f'))), "{\"t\":\"brbpic.begin\",\"ok\":1}");
    EXPECT_EQ(r.answer(chunk("c", 0, "abc")), "{\"t\":\"brbpic.chunk\",\"ok\":1}");
    EXPECT_EQ(r.answer(end("c")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"hash\"}");
    // The failed transfer leaves the picture from "a" in place: a new one replaces it only after
    // its hash has matched.
    EXPECT_EQ(r.held(), qv::sha256_hex(data));
    // More bytes than announced, or an end before all arrived.
    EXPECT_EQ(r.answer(begin("d", "abc")), "{\"t\":\"brbpic.begin\",\"ok\":1}");
    // Three bytes were announced and four arrive, so the chunk is refused as it comes in, without
    // waiting for the end.
    EXPECT_EQ(r.answer(chunk("d", 0, "abcd")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"chunk\"}");
    EXPECT_EQ(r.answer(end("d")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"hash\"}");
    EXPECT_EQ(r.answer("{\"t\":\"brbpic.clear\"}"), "{\"t\":\"brbpic.clear\",\"ok\":1}");
    EXPECT_EQ(r.held(), "");
    // A message of a type outside this family gets an empty optional, not a refusal.
    EXPECT_FALSE(r.answer("{\"t\":\"other\"}"));
}

TEST(BrbPicResponder, Knobs) {
    qvpeer::BrbPicKnobs small;
    small.max_bytes = 9;
    BrbPicResponder limited(small);
    // Ten announced bytes exceed the limit of nine, so the refusal comes at begin, before a chunk
    // is sent.
    EXPECT_EQ(limited.answer(begin("a", "0123456789")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"size\"}");

    qvpeer::BrbPicKnobs upper;
    upper.upper_case_hash = true;
    BrbPicResponder shouting(upper);
    ASSERT_EQ(shouting.answer(begin("a", "xyz")), "{\"t\":\"brbpic.begin\",\"ok\":1}");
    ASSERT_EQ(shouting.answer(chunk("a", 0, "xyz")), "{\"t\":\"brbpic.chunk\",\"ok\":1}");
    std::string hash = qv::sha256_hex(std::string("xyz"));
    // The cast to unsigned char is needed because toupper is undefined for negative values; digits
    // pass through unchanged.
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(shouting.answer(end("a")), "{\"t\":\"brbpic.end\",\"ok\":1,\"pic\":\"" + hash + "\"}");

    qvpeer::BrbPicKnobs refusing;
    // The knob's text comes back as the reason, for begin and clear alike.
    refusing.refuse = "inactive";
    BrbPicResponder no(refusing);
    EXPECT_EQ(no.answer(begin("a", "xyz")), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"inactive\"}");
    EXPECT_EQ(no.answer("{\"t\":\"brbpic.clear\"}"), "{\"t\":\"brbpic.refused\",\"ok\":0,\"why\":\"inactive\"}");
}

}  // namespace
