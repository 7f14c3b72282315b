// The picture upload's messages and reply handling, over a scripted
// Streaming PC (the request function), and the session against the
// in-process stand-in.
#include <gtest/gtest.h>

#include "common/bytes/base64.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "remote/picture/picture_transfer.h"

namespace {

using namespace qvremote;

// Answers every request with the next scripted reply ("" = the exchange
// fails), else {"ok":1} and, for the end, the hash it reassembled.
struct ScriptedPc {
    std::vector<std::string> requests;
    std::vector<std::string> script;
    // The decoded chunks joined in order of arrival; the default reply to the end hashes this.
    std::string data;

    // The returned function keeps a pointer to this object, so the object must stay in place while
    // a transfer uses it. Requests are recorded, and chunks decoded, before a reply is chosen, so
    // a refused request still counts as sent.
    PicRequest fn() {
        return [this](const std::string& request, std::string& reply) {
            requests.push_back(request);
            if (qv::json_is_type(request, "brbpic.chunk")) {
                std::string part;
                EXPECT_TRUE(qv::base64_decode(qv::json_field_str_full(request, "data"), part));
                data += part;
            }
            // The request just stored is number requests.size(), so its scripted reply is one
            // index lower. Once the script runs out, the default replies take over.
            if (requests.size() <= script.size()) {
                reply = script[requests.size() - 1];
                return !reply.empty();
            }
            reply = qv::json_is_type(request, "brbpic.end") ? "{\"ok\":1,\"pic\":\"" + qv::sha256_hex(data) + "\"}"
                                                              : "{\"ok\":1}";
            return true;
        };
    }
};

TEST(PictureTransfer, ChunksOfAtMost49152Bytes) {
    // One byte, exactly one full chunk, one byte more than that, and the largest picture accepted.
    for (const std::size_t size : {std::size_t{1}, std::size_t{49152}, std::size_t{49153}, brbpic_send_max}) {
        std::string jpeg(size, '\0');
        for (std::size_t i = 0; i < size; ++i) jpeg[i] = static_cast<char>(i * 131 >> 3);
        ScriptedPc pc;
        const TransferResult r = brbpic_transfer(jpeg, 1920, 1080, "0123abcd00000001", pc.fn());
        EXPECT_EQ(r.code, 0) << size;
        EXPECT_EQ(r.pic, qv::sha256_hex(jpeg)) << size;
        EXPECT_EQ(pc.data, jpeg) << size;
        // Rounds up: 49152 bytes give 1 chunk, 49153 give 2. The begin and the end add two more
        // requests.
        const std::size_t chunks = (size + 49151) / 49152;
        ASSERT_EQ(pc.requests.size(), chunks + 2) << size;
        EXPECT_EQ(pc.requests.front(), "{\"t\":\"brbpic.begin\",\"id\":\"0123abcd00000001\",\"bytes\":" +
                                           std::to_string(size) + ",\"sha256\":\"" + qv::sha256_hex(jpeg) +
                                           "\",\"w\":1920,\"h\":1080}");
        EXPECT_EQ(pc.requests.back(), "{\"t\":\"brbpic.end\",\"id\":\"0123abcd00000001\"}");
        // Request 0 is the begin, so index chunks holds the last chunk, while n counts from 0.
        const std::string last = "{\"t\":\"brbpic.chunk\",\"id\":\"0123abcd00000001\",\"n\":" + std::to_string(chunks - 1) + ",";
        EXPECT_EQ(pc.requests[chunks].substr(0, last.size()), last) << size;
        if (size >= 49152) {
            // 49152 bytes become 65536 base64 characters without padding, and the JSON around them
            // takes 60 more with a one-digit n.
            EXPECT_EQ(pc.requests[1].size(), 65595u + 1);  // a full chunk, n = 0
        }
    }
}

TEST(PictureTransfer, RepliesAndRefusals) {
    // The right length for a hash, but in upper-case digits, which the transfer does not accept.
    const std::string upper = "{\"ok\":1,\"pic\":\"" + std::string(64, 'A') + "\"}";
    // Code 3 goes with a refusal that names its reason, and why repeats that reason. Code 2 covers
    // a lost link and a reply that cannot be used. The count sent shows that the transfer stops at
    // the first failure.
    struct Case {
        const char* what;
        std::vector<std::string> script;
        int code;
        std::string why;
        std::size_t sent;
    };
    // A 60,000-byte picture: begin, two chunks, end.
    for (const Case& c : std::vector<Case>{
             {"begin refused for its size", {"{\"ok\":0,\"why\":\"size\"}"}, 3, "size", 1},
             {"begin refused otherwise", {"{\"ok\":0,\"why\":\"inactive\"}"}, 3, "inactive", 1},
             {"begin refused without a why", {"{\"ok\":0}"}, 2, "reply", 1},
             {"begin without ok", {"{\"t\":\"brbpic.begin\"}"}, 2, "reply", 1},
             {"link lost at the begin", {""}, 2, "link", 1},
             {"ok twice in a chunk reply", {"{\"ok\":1}", "{\"ok\":1,\"ok\":1}"}, 2, "reply", 2},
             {"second chunk refused", {"{\"ok\":1}", "{\"ok\":1}", "{\"ok\":0,\"why\":\"order\"}"}, 3, "order", 3},
             {"link lost at a chunk", {"{\"ok\":1}", ""}, 2, "link", 2},
             {"end in upper-case hex", {"{\"ok\":1}", "{\"ok\":1}", "{\"ok\":1}", upper}, 2, "reply", 4},
             {"end without a hash", {"{\"ok\":1}", "{\"ok\":1}", "{\"ok\":1}", "{\"ok\":1}"}, 2, "reply", 4},
             {"end refused", {"{\"ok\":1}", "{\"ok\":1}", "{\"ok\":1}", "{\"ok\":0,\"why\":\"hash\"}"}, 3, "hash", 4},
         }) {
        ScriptedPc pc;
        pc.script = c.script;
        // Split as 49152 + 10848 bytes, so a full run makes four requests.
        const TransferResult r = brbpic_transfer(std::string(60000, 'j'), 10, 10, "id", pc.fn());
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.why, c.why) << c.what;
        EXPECT_EQ(r.pic, "") << c.what;
        EXPECT_EQ(pc.requests.size(), c.sent) << c.what;
    }
    // An empty picture and one a byte over the limit are refused locally, before the begin goes
    // out.
    for (const std::size_t size : {std::size_t{0}, brbpic_send_max + 1}) {
        ScriptedPc pc;
        const TransferResult r = brbpic_transfer(std::string(size, 'j'), 10, 10, "id", pc.fn());
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.why, "size");
        EXPECT_TRUE(pc.requests.empty());
    }
    // Eight characters come from the hash and eight from the low 32 bits of the number:
    // 0x1234567890 leaves 34567890.
    EXPECT_EQ(brbpic_upload_id(std::string(64, 'c'), 0x1234567890ULL), "cccccccc34567890");
}

}  // namespace
