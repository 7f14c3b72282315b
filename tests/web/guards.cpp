// The guards as one table over raw requests: host and origin allow-lists,
// Sec-Fetch-Site, the API token, the page key and its cookie, and what the
// server answers when one fails.
#include <gtest/gtest.h>

#include "tests/web/support/http_client.h"
#include "web/guards.h"
#include "web/http_request.h"

namespace {

using qvwebtest::test_key;
using qvwebtest::test_token;

// No socket is opened in these tests; the number is only what the Host and Origin headers are
// compared with. P is the same number as text, and the two must be changed together, along with
// the one written out in H.
constexpr std::uint16_t port = 4242;
const std::string P = "4242";
// Each header constant brings its own line end, so a request is built by plain concatenation and a
// header is doubled by adding its constant twice.
const std::string H = "Host: 127.0.0.1:4242\r\n";
const std::string T = "X-QV-Token: " + std::string(test_token) + "\r\n";
const std::string K = std::string(test_key);
const std::string C = "Cookie: qv_play=" + K + "\r\n";

struct Case {
    const char* what;
    std::string request;  // the head without its final blank line
    int status;
    std::string type;  // "" = not checked
    std::string body;  // "*" = not checked
};

// Builds a server whose handler echoes the method and the argument it was given, so the answer's
// body shows that a request reached the handler and with what. The echo does no JSON escaping, so
// test arguments must not contain quotes or backslashes.
std::shared_ptr<qvweb::LocalServer> server() {
    auto s = qvwebtest::make_server({}, [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = "{\"m\":\"" + r.method + "\",\"arg\":\"" + r.arg() + "\"}";
        return reply;
    });
    s->port = port;
    return s;
}

// Calls answer directly for each row. The expectations do not abort, so one run reports all the
// failing rows by name.
void run_table(qvweb::LocalServer& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string head = c.request + "\r\n";
        // The body is made as long as the head declares: a row with Content-Length: 3 is answered
        // with "bbb" as its body.
        const std::size_t length = qvweb::check_head(head).body_length;
        const qvweb::HttpAnswer a = s.answer(head, std::string(length, 'b'));
        EXPECT_EQ(a.status, c.status) << c.what;
        if (!c.type.empty()) {
            EXPECT_EQ(a.content_type, c.type) << c.what;
        }
        // An empty body is a real expectation here, unlike an empty type, which is why skipping
        // the check needs the star.
        if (c.body != "*") {
            EXPECT_EQ(a.body, c.body) << c.what;
        }
    }
}

TEST(Guards, HostOriginSiteAndToken) {
    const std::string api = "GET /api/state HTTP/1.1\r\n";
    const std::string page = "GET /qv.js HTTP/1.1\r\n";
    const std::string ok_json = "{\"m\":\"GET\",\"arg\":\"\"}";
    // The rows also fix which check speaks first. A form post with a foreign origin and no token
    // gets the plain "forbidden", so the origin is judged before the token; with no Origin header
    // the same post gets the token error. The preflight has a foreign origin too but gets 400, so
    // the method is judged earlier still. Pages skip the origin, site and token checks but not the
    // host check.
    const std::vector<Case> cases = {
        {"api ok", api + H + T, 200, "application/json; charset=utf-8", ok_json},
        {"localhost", api + "Host: localhost:" + P + "\r\n" + T, 200, "", ok_json},
        {"no port", api + "Host: 127.0.0.1\r\n" + T, 403, "text/plain", "forbidden"},
        {"LOCALHOST", api + "Host: LOCALHOST:" + P + "\r\n" + T, 403, "text/plain", "forbidden"},
        {"ipv6", api + "Host: [::1]:" + P + "\r\n" + T, 403, "text/plain", "forbidden"},
        {"other port", api + "Host: 127.0.0.1:4243\r\n" + T, 403, "text/plain", "forbidden"},
        {"leading zero", api + "Host: 127.0.0.1:0" + P + "\r\n" + T, 403, "text/plain", "forbidden"},
        {"other name", api + "Host: evil.example:" + P + "\r\n" + T, 403, "text/plain", "forbidden"},
        {"no host", api + T, 403, "text/plain", "forbidden"},
        {"two hosts", api + H + H + T, 403, "text/plain", "forbidden"},
        {"page other host", page + "Host: evil.example:" + P + "\r\n", 403, "text/plain", "forbidden"},
        {"origin ok", api + H + "Origin: http://127.0.0.1:" + P + "\r\n" + T, 200, "", ok_json},
        {"origin localhost", api + H + "Origin: http://localhost:" + P + "\r\n" + T, 200, "", ok_json},
        {"origin null", api + H + "Origin: null\r\n" + T, 403, "text/plain", "forbidden"},
        {"origin slash", api + H + "Origin: http://127.0.0.1:" + P + "/\r\n" + T, 403, "", "forbidden"},
        {"origin port", api + H + "Origin: http://127.0.0.1:4243\r\n" + T, 403, "", "forbidden"},
        {"origin twice", api + H + "Origin: http://127.0.0.1:" + P + "\r\nOrigin: http://127.0.0.1:" + P + "\r\n" + T,
         403, "", "forbidden"},
        {"origin ignored on pages", page + H + "Origin: null\r\n", 200, "", "*"},
        {"site same-origin", api + H + "Sec-Fetch-Site: same-origin\r\n" + T, 200, "", ok_json},
        {"site none", api + H + "Sec-Fetch-Site: none\r\n" + T, 200, "", ok_json},
        {"site same-site", api + H + "Sec-Fetch-Site: same-site\r\n" + T, 403, "", "forbidden"},
        {"site cross-site", api + H + "Sec-Fetch-Site: cross-site\r\n" + T, 403, "", "forbidden"},
        {"site ignored on pages", page + H + "Sec-Fetch-Site: cross-site\r\n", 200, "", "*"},
        {"no token", api + H, 403, "application/json", "{\"error\":\"token\"}"},
        {"wrong token", api + H + "X-QV-Token: 0123456789abcdef0123456789abcdee\r\n", 403, "application/json",
         "{\"error\":\"token\"}"},
        {"upper-case token", api + H + "X-QV-Token: 0123456789ABCDEF0123456789ABCDEF\r\n", 403, "", "*"},
        {"token prefix", api + H + "X-QV-Token: 0123456789abcdef\r\n", 403, "", "*"},
        {"token twice", api + H + T + T, 403, "", "*"},
        {"token blanks cut", api + H + "X-QV-Token: \t" + std::string(test_token) + " \r\n", 200, "", ok_json},
        {"script needs no token or cookie", page + H, 200, "text/javascript; charset=utf-8", "*"},
        // A form post cannot set the token header; a preflight is not a method we answer.
        {"form post", "POST /api/start HTTP/1.1\r\n" + H + "Origin: http://evil.example\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n",
         403, "text/plain", "forbidden"},
        {"form post same origin without token", "POST /api/start HTTP/1.1\r\n" + H + "Content-Length: 3\r\n", 403,
         "application/json", "{\"error\":\"token\"}"},
        {"preflight", "OPTIONS /api/start HTTP/1.1\r\n" + H + "Origin: http://evil.example\r\n"
                      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-qv-token\r\n",
         400, "text/plain", "bad request"},
    };
    auto s = server();
    run_table(*s, cases);

    s->api_token.clear();
    // Two empty strings are equal for equal_secret, as SecretsCompareWholly shows, so a bare
    // comparison would let this request in. A server without a token has to refuse API calls
    // outright.
    run_table(*s, {{"empty server token", api + H + "X-QV-Token: \r\n", 403, "application/json", "{\"error\":\"token\"}"}});
}

TEST(Guards, PageKeyCookieAndRedirect) {
    const std::string play = "GET /play.html";
    const std::string v = " HTTP/1.1\r\n";
    const std::string set_cookie = "Set-Cookie: qv_play=" + K + "; Path=/; HttpOnly; SameSite=Lax\r\n";
    const std::string referrer = "Referrer-Policy: no-referrer\r\n";
    auto s = server();
    // The extra headers are compared as one string, so their order, their line ends and any
    // additional header count.
    struct Gate {
        const char* what;
        std::string request;
        int status;
        std::string extra;
    };
    // A right key in first place is traded for a cookie, and the redirect drops it from the
    // address: ?k=...&x=1 leads to /play.html?x=1. When the remainder holds an angle bracket, it
    // is dropped whole rather than copied into the Location header. A cookie that is already there
    // does not prevent the redirect.
    const std::vector<Gate> gates = {
        {"key alone", play + "?k=" + K + v + H, 302, "Location: /play.html\r\n" + set_cookie + referrer},
        {"key and a parameter", play + "?k=" + K + "&x=1" + v + H, 302,
         "Location: /play.html?x=1\r\n" + set_cookie + referrer},
        {"key and an angle bracket", play + "?k=" + K + "&a<b" + v + H, 302,
         "Location: /play.html\r\n" + set_cookie + referrer},
        {"key with a cookie too", play + "?k=" + K + v + H + C, 302,
         "Location: /play.html\r\n" + set_cookie + referrer},
    };
    for (const Gate& g : gates) {
        const qvweb::HttpAnswer a = s->answer(g.request + "\r\n", {});
        EXPECT_EQ(a.status, g.status) << g.what;
        EXPECT_EQ(a.extra_headers, g.extra) << g.what;
        EXPECT_EQ(a.content_type, "text/plain") << g.what;
        EXPECT_EQ(a.body, "") << g.what;
    }

    const std::string refused(qvweb::no_cookie_page);
    const std::string html = "text/html; charset=utf-8";
    // The key counts only as the first query item and the cookie only in its exact form. A space
    // before the semicolon belongs to the value and spoils it, while one at the end of the header
    // is trimmed with the header. Two Cookie headers are refused even though both are right. The
    // 404 rows carry no cookie, so an unknown path is reported as such and not as a missing
    // cookie.
    const std::vector<Case> cases = {
        {"key second", play + "?x=1&k=" + K + v + H, 403, html, refused},
        {"wrong key", play + "?k=" + std::string(32, '0') + v + H, 403, html, refused},
        {"upper-case key", play + "?k=FEDCBA9876543210FEDCBA9876543210" + v + H, 403, html, refused},
        {"no cookie", play + v + H, 403, html, refused},
        {"cookie second", play + v + H + "Cookie: a=b; qv_play=" + K + "\r\n", 200, html, "*"},
        {"cookie trailing space cut", play + v + H + "Cookie: qv_play=" + K + " \r\n", 200, html, "*"},
        {"cookie space before ;", play + v + H + "Cookie: qv_play=" + K + " ; x=1\r\n", 403, html, refused},
        {"cookie upper-case", play + v + H + "Cookie: qv_play=FEDCBA9876543210FEDCBA9876543210\r\n", 403, html, refused},
        {"cookie tab before", play + v + H + "Cookie: a=b;\tqv_play=" + K + "\r\n", 403, html, refused},
        {"cookie twice", play + v + H + C + C, 403, html, refused},
        {"other cookie name", play + v + H + "Cookie: qv_plays=" + K + "\r\n", 403, html, refused},
        {"root", "GET /" + v + H, 404, "text/plain", "not found"},
        {"capitals", "GET /PLAY.HTML" + v + H, 404, "text/plain", "not found"},
        {"two dots", "GET /..qv.js" + v + H, 404, "text/plain", "not found"},
        {"second slash", "GET /x/qv.js" + v + H, 404, "text/plain", "not found"},
        {"backslash", "GET /x\\qv.js" + v + H, 404, "text/plain", "not found"},
        {"unknown page", "GET /nothing.js" + v + H, 404, "text/plain", "not found"},
    };
    run_table(*s, cases);

    // With the cookie the page arrives with the token script in place of the
    // first marker only.
    const qvweb::HttpAnswer page = s->answer(play + v + H + C + "\r\n", {});
    // Stops here on failure, since the checks of the body mean nothing for a refused page.
    ASSERT_EQ(page.status, 200);
    const std::string script = "<script>window.QV_TOKEN='" + std::string(test_token) + "'</script>";
    EXPECT_NE(page.body.find(script), std::string::npos);
    // The page has exactly one marker, so none may be left after the replacement. The next check
    // uses a text with two to show that the second stays.
    EXPECT_EQ(page.body.find(qvweb::token_marker), std::string::npos);
    EXPECT_EQ(qvweb::insert_token("a<!--QV_TOKEN-->b<!--QV_TOKEN-->", "t"),
              "a<script>window.QV_TOKEN='t'</script>b<!--QV_TOKEN-->");

    // Cookie mode off: the page is served to anyone who passes the host check.
    s->cookie_mode = false;
    EXPECT_EQ(s->answer(play + v + H + "\r\n", {}).status, 200);
    // An empty page key never matches a cookie.
    s->cookie_mode = true;
    s->cookie_key.clear();
    EXPECT_EQ(s->answer(play + v + H + "Cookie: qv_play=\r\n\r\n", {}).status, 403);
    // The same rule for the key in the address: with an empty key on the server, ?k= would
    // otherwise match and earn a redirect with a cookie.
    EXPECT_EQ(s->answer(play + "?k=" + v + H + "\r\n", {}).status, 403);
}

TEST(Guards, ApiGetsQueryOrBodyAndHandlerFailures) {
    auto s = server();
    const std::string head = "GET /api/state?a=1&b=2 HTTP/1.1\r\n" + H + T + "\r\n";
    // A GET hands its query to the handler. A POST hands over its body, and the q=1 in its address
    // below is not passed on, even when the body is empty.
    EXPECT_EQ(s->answer(head, {}).body, "{\"m\":\"GET\",\"arg\":\"a=1&b=2\"}");
    const std::string post = "POST /api/x?q=1 HTTP/1.1\r\n" + H + T + "Content-Length: 4\r\n\r\n";
    EXPECT_EQ(s->answer(post, "body").body, "{\"m\":\"POST\",\"arg\":\"body\"}");
    const std::string empty = "POST /api/x HTTP/1.1\r\n" + H + T + "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(s->answer(empty, "").body, "{\"m\":\"POST\",\"arg\":\"\"}");

    // The handler's content type counts for 200 only.
    s->api_handler = [](const qvweb::ApiRequest&) { return qvweb::ApiReply{404, "image/jpeg", "{}", {}}; };
    // The handler asked for image/jpeg, but with status 404 the answer goes out as JSON.
    EXPECT_EQ(s->answer(head, {}).content_type, "application/json; charset=utf-8");
    s->api_handler = [](const qvweb::ApiRequest&) { return qvweb::ApiReply{200, "image/jpeg", "\xff\xd8", {}}; };
    EXPECT_EQ(s->answer(head, {}).content_type, "image/jpeg");

    // The exception has to be caught inside answer, which turns it into a 500; if it escaped, this
    // test would fail at the call.
    s->api_handler = [](const qvweb::ApiRequest&) -> qvweb::ApiReply { throw std::runtime_error("boom"); };
    // Capturing must begin before the request, because the log line is written while it is being
    // answered.
    testing::internal::CaptureStderr();
    qvweb::HttpAnswer a = s->answer(head, {});
    // The client learns nothing more; the log keeps the reason.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ui api request: boom\n");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, "{\"error\":\"internal\"}");
    s->api_handler = nullptr;
    // Calling an empty std::function throws, so a server without a handler must still come back
    // with an answer.
    EXPECT_EQ(s->answer(head, {}).status, 500);
}

// A difference in the last character or in the length is enough to fail. Two empty secrets are
// equal, so a caller that must not accept an unset secret has to test for that itself.
TEST(Guards, SecretsCompareWholly) {
    EXPECT_TRUE(qvweb::equal_secret("abc", "abc"));
    EXPECT_FALSE(qvweb::equal_secret("abc", "abd"));
    EXPECT_FALSE(qvweb::equal_secret("abc", "abcd"));
    EXPECT_TRUE(qvweb::equal_secret("", ""));
}

}  // namespace
