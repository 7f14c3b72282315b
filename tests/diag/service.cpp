// The hosted-service client's pure parts: address parsing and the allow rule,
// the reply reader, the request bodies, and the user's words as sent.
#include <gtest/gtest.h>

#include "diag/hosted/feedback_api.h"
#include "diag/hosted/service.h"
#include "diag/hosted/uploads.h"

namespace {

using namespace qvdiag;

TEST(ServiceUrl, Table) {
    // The column ok says that the address could be parsed, allowed that the client may use it:
    // plain http parses but is not allowed.
    struct Row {
        const char* in;
        bool ok, https, allowed;
        const char* host;
        int port;
        const char* path;
    };
    // User info before the @ is dropped from the host, while the query and fragment stay in the
    // path. A missing port becomes 443 or 80 by scheme, and an address without a path keeps an
    // empty one. Ports outside 1 to 65535 or with a stray letter fail the parse.
    const Row rows[] = {
        {"https://service.quorvane.test/functions/v1/quorvane-beta/report", true, true, true, "service.quorvane.test",
         443, "/functions/v1/quorvane-beta/report"},
        {"https://h.test:8443/a?token=x#f", true, true, true, "h.test", 8443, "/a?token=x#f"},
        {"HTTPS://h.test", true, true, true, "h.test", 443, ""},
        {"https://user@h.test/p", true, true, true, "h.test", 443, "/p"},
        {"http://127.0.0.1/x", true, false, false, "127.0.0.1", 80, "/x"},  // parsed, never allowed
        {"https:///functions/v1/quorvane-beta", false, true, false, "", 0, ""},  // no service host configured
        {"ftp://h.test/x", false, false, false, "", 0, ""},
        {"h.test/x", false, false, false, "", 0, ""},
        {"", false, false, false, "", 0, ""},
        {"https://h.test:0/", false, true, false, "", 0, ""},
        {"https://h.test:65536/", false, true, false, "", 0, ""},
        {"https://h.test:8x/", false, true, false, "", 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        const ServiceUrl u = parse_service_url(r.in);
        EXPECT_EQ(u.ok, r.ok);
        // Checked before the skip below, so an address that failed to parse must also be refused
        // by the allow rule.
        EXPECT_EQ(service_url_allowed(u), r.allowed);
        // After a failed parse the remaining columns are not compared, so their values in those
        // rows carry no promise.
        if (!r.ok) continue;
        EXPECT_EQ(u.https, r.https);
        EXPECT_EQ(u.host, r.host);
        EXPECT_EQ(u.port, r.port);
        EXPECT_EQ(u.path, r.path);
    }
    EXPECT_FALSE(parse_service_url("https://" + std::string(256, 'h') + "/").ok);
    EXPECT_TRUE(parse_service_url("https://" + std::string(255, 'h') + "/").ok);
    // The slash counts towards the path: with 4095 letters it is 4096 bytes and refused, with 4094
    // it is 4095 and accepted.
    EXPECT_FALSE(parse_service_url("https://h/" + std::string(4095, 'p')).ok);
    EXPECT_TRUE(parse_service_url("https://h/" + std::string(4094, 'p')).ok);
    EXPECT_EQ(service_base_url(), "https://service.quorvane.test/functions/v1/quorvane-beta");
}

TEST(ServiceReply, FieldStrTable) {
    struct Row {
        std::string body, name, out;
    };
    // White space around the colon is accepted, and only the escapes for slash, quote and
    // backslash are undone. A missing member, a number, an unclosed string and a value over 4095
    // bytes all give an empty string, so a caller cannot tell these cases apart.
    const Row rows[] = {
        {R"({"id":"R7x2Q9","upload_url":"https://a/b"})", "id", "R7x2Q9"},
        {"{\"id\" :\r\n\t \"x\"}", "id", "x"},
        {R"({"u":"a\/b\"c\\d"})", "u", "a/b\"c\\d"},
        {R"({"u":"a\nb"})", "u", ""},  // any other escape spoils the value
        {R"({"id":12})", "id", ""},
        {R"({"id":"open)", "id", ""},
        {R"({"other":"x"})", "id", ""},
        {R"({"id"})", "id", ""},
        {"{\"id\":\"" + std::string(4095, 'a') + "\"}", "id", std::string(4095, 'a')},
        {"{\"id\":\"" + std::string(4096, 'a') + "\"}", "id", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(reply_field_str(r.body, r.name), r.out) << r.body.substr(0, 60);
}

TEST(ServiceBodies, MembersInOrderAndDroppedWhenInvalid) {
    // The accepted form of a PC id: 64 lower-case hex digits.
    const std::string pc(64, 'a');
    const std::string sha(64, 'b');
    EXPECT_EQ(report_request_body(12, sha, "1.1.0", pc),
              "{\"consent\":true,\"bytes\":12,\"sha256\":\"" + sha + "\",\"version\":\"1.1.0\",\"pc_id\":\"" + pc + "\"}");
    EXPECT_EQ(report_request_body(12, sha, "1.1.0", ""),
              "{\"consent\":true,\"bytes\":12,\"sha256\":\"" + sha + "\",\"version\":\"1.1.0\"}");
    // Upper-case digits do not fit that form. The member is left out and the rest of the body is
    // still built.
    EXPECT_EQ(report_request_body(12, sha, "1.1.0", std::string(64, 'A')).find("pc_id"), std::string::npos);

    EXPECT_EQ(feedback_request_body("small", "a \"b\"\n", "1.1.0", pc, "R7x2Q9", "me@x"),
              "{\"source\":\"app\",\"version\":\"1.1.0\",\"rating\":\"small\",\"text\":\"a \\\"b\\\"\\u000a\","
              "\"bundle_id\":\"R7x2Q9\",\"pc_id\":\"" + pc + "\",\"contact\":\"me@x\",\"consent\":true}");
    // Empty optional values leave no empty members behind, only the fixed ones.
    EXPECT_EQ(feedback_request_body("broke", "", "1.1.0", "", "", ""),
              "{\"source\":\"app\",\"version\":\"1.1.0\",\"rating\":\"broke\",\"consent\":true}");
    // One id is a character too long, one has a dot and one is too short at three characters. The
    // 64 underscores below are accepted.
    for (const std::string& bad : {std::string(65, 'a'), std::string("R7x.Q9"), std::string("R7x")})
        EXPECT_EQ(feedback_request_body("small", "", "1.1.0", "", bad, "").find("bundle_id"), std::string::npos) << bad;
    EXPECT_NE(feedback_request_body("small", "", "1.1.0", "", std::string(64, '_'), "").find("bundle_id"),
              std::string::npos);
    // A contact of 255 characters is dropped as a whole, not cut, since a shortened address would
    // be of no use.
    EXPECT_EQ(feedback_request_body("small", "", "1.1.0", "", "", std::string(255, 'a')).find("contact"),
              std::string::npos);
}

TEST(FeedbackText, DecodedAndCutOnACharacter) {
    EXPECT_EQ(feedback_text(R"({"text":"line\nnext \"q\" caf\u00e9 \/"})"), "line\nnext \"q\" caf\xc3\xa9 /");
    EXPECT_EQ(feedback_text(R"({"rating":"small"})"), "");
    // 510 ASCII bytes then a two-byte letter: byte 511 would split it.
    const std::string long_text = std::string(510, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(feedback_text("{\"text\":\"" + long_text + "\"}"), std::string(510, 'a'));
    // 509 letters and the two-byte letter make exactly 511 bytes, the most that is kept, so the
    // letter stays and the tail goes.
    const std::string exact = std::string(509, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(feedback_text("{\"text\":\"" + exact + "\"}"), std::string(509, 'a') + "\xc3\xa9");
    // A value the JSON reader refuses falls back to the raw reading.
    EXPECT_EQ(feedback_text("{\"text\":\"bad \\q\"}"), "bad q");
}

}  // namespace
