// The request reader of the local server: request line, header lookup, the
// head checks and the query and path helpers.
#include <gtest/gtest.h>

#include "web/http_request.h"

namespace {

using qvweb::check_head;
using qvweb::header_value;

// Two upper-case methods, HTTP/1.0 or 1.1, single spaces, and a target that starts with a slash
// and holds only visible ASCII. Other bytes have to arrive percent-encoded, as in the %20 row.
TEST(RequestLine, AcceptsOnlyTheSubset) {
    struct Case {
        std::string line;
        bool ok;
    };
    const Case cases[] = {
        {"GET /play.html HTTP/1.1", true},
        {"POST /api/start HTTP/1.0", true},
        {"GET /a?b=c%20d HTTP/1.1", true},
        {"get /play.html HTTP/1.1", false},
        {"PUT /x HTTP/1.1", false},
        {"OPTIONS /api/state HTTP/1.1", false},
        {"GET /x HTTP/2.0", false},
        {"GET /x HTTP/1.1 ", false},
        {"GET  /x HTTP/1.1", false},
        {"GET x HTTP/1.1", false},
        {"GET /a b HTTP/1.1", false},
        {"GET /a\x7f HTTP/1.1", false},
        {"GET /a\xc3\xa9 HTTP/1.1", false},
        {"GET /a\tb HTTP/1.1", false},
    };
    for (const Case& c : cases) {
        std::string m, t;
        EXPECT_EQ(qvweb::parse_request_line(c.line + "\r\n\r\n", m, t), c.ok) << c.line;
    }
    std::string m, t;
    // The line end is enough; no blank line has to follow. The target comes back with its query
    // still attached.
    ASSERT_TRUE(qvweb::parse_request_line("POST /api/x?y HTTP/1.1\r\n", m, t));
    EXPECT_EQ(m, "POST");
    EXPECT_EQ(t, "/api/x?y");
    // The line must end within the first 8192 bytes.
    const std::string longest = "GET /" + std::string(8192 - 15, 'a') + " HTTP/1.1";
    // 5 bytes before the padding, 8177 of padding and 9 after it make 8191, so the carriage return
    // is byte 8192, the last one allowed.
    ASSERT_EQ(longest.size(), 8191u);
    EXPECT_TRUE(qvweb::parse_request_line(longest + "\r\n", m, t));
    // The extra "a" moves the carriage return to byte 8193, one too far.
    EXPECT_FALSE(qvweb::parse_request_line("GET /a" + longest.substr(5) + "\r\n", m, t));
}

TEST(HeaderValue, CaseTrimDuplicateAndBlockEnd) {
    // The second Host stands after the blank line and so belongs to the body. If the search went
    // on past the head, or took Hostname for Host, the lookup would report a duplicate.
    const std::string head =
        "GET / HTTP/1.1\r\nhOsT:  \t127.0.0.1:80 \t\r\nX-A: 1\r\nx-a: 2\r\nEmpty:\r\nHostname: no\r\n\r\nHost: body";
    EXPECT_EQ(header_value(head, "Host"), "127.0.0.1:80");
    // A repeated name gives the marker instead of either value, even when the spellings differ in
    // case.
    EXPECT_EQ(header_value(head, "X-A"), qvweb::duplicate_marker);
    // An empty header and a missing one look the same to the caller.
    EXPECT_EQ(header_value(head, "Empty"), "");
    EXPECT_EQ(header_value(head, "Missing"), "");
    EXPECT_EQ(header_value(head, "Hostname"), "no");
    // A name is only found at the start of a line, never inside a value.
    EXPECT_EQ(header_value("GET / HTTP/1.1\r\nX: Cookie: a\r\n\r\n", "Cookie"), "");
}

TEST(HeadCheck, LengthEncodingAndMethodAnswers) {
    struct Case {
        std::string head;
        int status;
        std::string body;
        std::size_t length;
    };
    const std::string post = "POST /api/x HTTP/1.1\r\n";
    // Status 0 means the head is accepted. A length may have at most six digits and be at most
    // 65536: 000012 is 12, but 0000012 is refused with 400 for its seventh digit, while 65537 is
    // well formed and gets 413. Two equal lengths are refused as well, and so is any of the tried
    // transfer encodings.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", 0, "", 0},
        {post + "Content-Length: 0\r\n\r\n", 0, "", 0},
        {post + "Content-Length: 65536\r\n\r\n", 0, "", 65536},
        {post + "Content-Length: 000012\r\n\r\n", 0, "", 12},
        {post + "Content-Length: 65537\r\n\r\n", 413, "too large", 0},
        {post + "Content-Length: 0000012\r\n\r\n", 400, "bad request", 0},
        {post + "Content-Length: +12\r\n\r\n", 400, "bad request", 0},
        {post + "Content-Length: 1 2\r\n\r\n", 400, "bad request", 0},
        {post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 400, "bad request", 0},
        {post + "\r\n", 411, "length required", 0},
        // An empty value counts as absent: 411 for a POST, no body for a GET.
        {post + "Content-Length:\r\n\r\n", 411, "length required", 0},
        {"GET /x HTTP/1.1\r\nContent-Length: \r\n\r\n", 0, "", 0},
        {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "bad request", 0},
        {"GET /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400, "bad request", 0},
        {"OPTIONS /api/state HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n\r\n", 400, "bad request", 0},
    };
    for (const Case& c : cases) {
        const qvweb::HeadCheck r = check_head(c.head);
        EXPECT_EQ(r.status, c.status) << c.head;
        EXPECT_EQ(r.error_body, c.body) << c.head;
        // The length is meaningful only for an accepted head; the 0 in the refused rows is not
        // compared.
        if (c.status == 0) {
            EXPECT_EQ(r.body_length, c.length) << c.head;
        }
    }
}

TEST(QueryParam, DecodesTheFirstMatchingEntry) {
    struct Case {
        std::string query, name, value;
    };
    // An entry without an equals sign is passed over, and a plus stays a plus. One broken escape
    // empties the entire value, so ab%4 gives nothing rather than ab. The NUL row needs its
    // explicit length of 2, because a plain literal would end at the first byte.
    const Case cases[] = {
        {"id=abc&f=x", "f", "x"},
        {"id=a%2Fb%2fc", "id", "a/b/c"},
        {"id=a+b", "id", "a+b"},
        {"idx=1&id=2", "id", "2"},
        {"id&id=3", "id", "3"},
        {"id=1&id=2", "id", "1"},
        {"id=", "id", ""},
        {"f=%zz", "f", ""},
        {"f=ab%4", "f", ""},
        {"f=ab%", "f", ""},
        {"f=%41%42", "f", "AB"},
        {"f=%00x", "f", std::string("\0x", 2)},
        {"", "id", ""},
        {"x=1", "id", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qvweb::query_param_decoded(c.query, c.name), c.value) << c.query;
}

TEST(PagePaths, ContentTypesAndResourceNames) {
    EXPECT_EQ(qvweb::content_type_for("/play.html"), "text/html; charset=utf-8");
    EXPECT_EQ(qvweb::content_type_for("/a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(qvweb::content_type_for("/a.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(qvweb::content_type_for("/i.svg"), "image/svg+xml");
    EXPECT_EQ(qvweb::content_type_for("/i.png"), "image/png");
    // Endings are matched in lower case only, and a path without a known type yields an empty
    // result that tests as false.
    EXPECT_FALSE(qvweb::content_type_for("/PLAY.HTML"));
    EXPECT_FALSE(qvweb::content_type_for(".js"));
    EXPECT_FALSE(qvweb::content_type_for("/x.txt"));
    // The leading slash goes, letters become upper case, and dashes and dots become underscores. A
    // further slash or a bare "/" gives an empty name.
    EXPECT_EQ(qvweb::resource_name_for("/qv-edit-view.js"), "QV_EDIT_VIEW_JS");
    EXPECT_EQ(qvweb::resource_name_for("/a/b.js"), "");
    EXPECT_EQ(qvweb::resource_name_for("/"), "");
}

}  // namespace
