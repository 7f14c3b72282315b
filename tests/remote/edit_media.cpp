// The media upload operations: exact member sets, bounds and the session.
#include <gtest/gtest.h>

#include "common/bytes/base64.h"
#include "tests/remote/support/fake_link.h"

namespace qvtest {
namespace {

// Sends media upload requests through the edit API of a FakePlay and checks which reach the link.
// The first test runs a table in which a request is either forwarded once, with the link's reply
// handed back, or answered 400 with nothing sent. The second compares the exact lines sent and
// covers a session id that is well formed but not the current one.
struct Case {
    std::string op, body;
    bool forwarded;  // else 400
};

TEST(EditMedia, BoundsAndMembers) {
    const std::string sid = "\"sid\":\"" + test_sid + "\"";
    const std::string hash = ",\"sha256\":\"" + std::string(64, 'a') + "\"";
    const std::string up = ",\"up\":\"0011223344556677\"";
    // 46080 bytes encode to 61440 characters without padding. One byte more needs a further group
    // of four, 61444 in all, and is refused.
    const std::string ok_data = qv::base64_encode(std::string(46080, 'd'));
    const std::string big_data = qv::base64_encode(std::string(46081, 'd'));
    const std::string chunk = "{" + sid + up + ",\"at\":";
    // Only the start of a chunk is held below 8388608: at 8388607 with 46080 bytes still goes out.
    // A size of 1.0 is refused although it equals 1, and so are padding inside the data (AA=A) and
    // leftover bits that are not zero (AB==).
    const Case cases[] = {
        {"media-begin", "{" + sid + ",\"size\":8388608" + hash + "}", true},
        {"media-begin", "{" + sid + ",\"size\":1" + hash + "}", true},
        {"media-begin", "{" + sid + ",\"size\":0" + hash + "}", false},
        {"media-begin", "{" + sid + ",\"size\":8388609" + hash + "}", false},
        {"media-begin", "{" + sid + ",\"size\":1.0" + hash + "}", false},
        {"media-begin", "{" + sid + ",\"size\":5,\"sha256\":\"" + std::string(64, 'A') + "\"}", false},
        {"media-chunk", chunk + "8388607,\"data\":\"" + ok_data + "\"}", true},
        {"media-chunk", chunk + "8388608,\"data\":\"AAAA\"}", false},
        {"media-chunk", chunk + "0,\"data\":\"" + big_data + "\"}", false},
        {"media-chunk", chunk + "0,\"data\":\"\"}", false},
        {"media-chunk", chunk + "0,\"data\":\"AA=A\"}", false},
        {"media-chunk", chunk + "0,\"data\":\"AB==\"}", false},
        {"media-end", "{" + sid + up + "}", true},
        {"media-end", "{" + sid + up + ",\"size\":3}", false},
        {"media-cancel", "{" + sid + up + "}", true},
        {"media-cancel", "{" + sid + "}", false},
        {"media-cancel", "{\"sid\":\"0123\"" + up + "}", false},
        {"media-end", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.body.substr(0, 100));
        FakePlay f;
        f.play.extended = true;
        f.with_session();
        // Queued for the refused cases too, so an empty sent list shows that the body was turned
        // down before the link was used.
        f.link.reply("{\"t\":\"edit.media\",\"v\":1}");
        int status = 0;
        const std::string reply = f.api("POST", "/api/edit/" + c.op, c.body, status);
        if (c.forwarded) {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(reply, "{\"t\":\"edit.media\",\"v\":1}");
            EXPECT_EQ(f.link.sent.size(), 1u);
        } else {
            EXPECT_EQ(status, 400);
            EXPECT_TRUE(f.link.sent.empty());
        }
    }
}

TEST(EditMedia, LinesAsSentAndForeignSid) {
    FakePlay f;
    f.play.extended = true;
    f.with_session();
    const std::string sid = "\"sid\":\"" + test_sid + "\"";
    int status = 0;
    // A sid of the right form that belongs to another session gets a session refusal, unlike the
    // malformed 0123 above, which gets a 400.
    EXPECT_EQ(f.api("POST", "/api/edit/media-end", "{\"sid\":\"fedcba9876543210\",\"up\":\"0011223344556677\"}", status),
              "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}");
    EXPECT_TRUE(f.link.sent.empty());

    for (int i = 0; i < 3; ++i) f.link.reply("{\"t\":\"edit.media\",\"v\":1}");
    // The members come in another order than in the expected line, so the line must be rebuilt in
    // its fixed order and not copied from the body.
    f.api("POST", "/api/edit/media-chunk", "{\"data\":\"aGk=\",\"at\":12," + sid + ",\"up\":\"0011223344556677\"}",
          status);
    f.api("POST", "/api/edit/media-begin", "{\"size\":3," + sid + ",\"sha256\":\"" + std::string(64, 'b') + "\"}",
          status);
    f.api("POST", "/api/edit/media-cancel", "{\"up\":\"0011223344556677\"," + sid + "}", status);
    EXPECT_EQ(f.link.sent,
              (std::vector<std::string>{
                  "{\"t\":\"edit.media.chunk\",\"v\":1," + sid + ",\"up\":\"0011223344556677\",\"at\":12,\"data\":\"aGk=\"}",
                  "{\"t\":\"edit.media.begin\",\"v\":1," + sid + ",\"size\":3,\"sha256\":\"" + std::string(64, 'b') +
                      "\"}",
                  "{\"t\":\"edit.media.cancel\",\"v\":1," + sid + ",\"up\":\"0011223344556677\"}"}));
}

}  // namespace
}  // namespace qvtest
