// The server over real loopback sockets: the response's exact head, every
// size limit at its boundary, early answers that must arrive although the
// request was not read, the port and key files, and the server's lifetime
// at stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/web/support/http_client.h"
#include "web/resources.h"

namespace {

using namespace std::chrono_literals;
using qvwebtest::http_exchange;
using qvwebtest::RawConn;
using qvwebtest::echo_length;
using qvwebtest::host_header;
using qvwebtest::RunningServer;
using qvwebtest::token_header;

// A GET whose head, blank line included, is exactly `size` bytes.
std::string head_of_size(std::uint16_t port, std::size_t size) {
    const std::string start = "GET /api/x HTTP/1.1\r\n" + host_header(port) + token_header() + "X-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(Server, AnswerHeadIsExact) {
    RunningServer s(qvwebtest::make_server());
    const qvwebtest::RawReply r = http_exchange(s.port(), qvwebtest::get_request(s.port(), "/qv.js"));
    std::string js;
    ASSERT_TRUE(qvweb::embedded_page("/qv.js", js));
    EXPECT_EQ(r.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Length: " +
                  std::to_string(js.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n");
    EXPECT_EQ(r.body, js);
    EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 0);

    // The page-key redirect over the wire, and the cookie it sets lets the page through.
    const qvwebtest::RawReply redirect =
        http_exchange(s.port(), qvwebtest::get_request(s.port(), "/play.html?k=" + std::string(qvwebtest::test_key)));
    EXPECT_TRUE(redirect.head.starts_with("HTTP/1.1 302 Found\r\n")) << redirect.head;
    EXPECT_EQ(redirect.header("Location"), "/play.html");
    EXPECT_EQ(redirect.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(redirect.header("Content-Length"), "0");
    const qvwebtest::RawReply page = http_exchange(
        s.port(), qvwebtest::get_request(s.port(), "/play.html",
                                         host_header(s.port()) + "Cookie: qv_play=" + std::string(qvwebtest::test_key) + "\r\n"));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("window.QV_TOKEN='" + std::string(qvwebtest::test_token) + "'"), std::string::npos);
    const qvwebtest::RawReply refused = http_exchange(s.port(), qvwebtest::get_request(s.port(), "/play.html"));
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 403 Error\r\n"));
}

TEST(Server, LimitsAtTheirBoundaries) {
    RunningServer s(qvwebtest::make_server({}, echo_length));
    const std::uint16_t p = s.port();

    // The blank line may begin as late as the last of the first 16384 bytes.
    for (const std::size_t size : {16384u, 16385u, 16386u, 16387u})
        EXPECT_EQ(http_exchange(p, head_of_size(p, size)).status, 200) << size;
    const qvwebtest::RawReply over = http_exchange(p, head_of_size(p, 16388));
    EXPECT_FALSE(over.answered) << over.head;
    // A head that never ends is closed without an answer too.
    EXPECT_FALSE(http_exchange(p, "GET /api/x HTTP/1.1\r\n" + std::string(40000, 'x')).answered);

    const std::string post = "POST /api/x HTTP/1.1\r\n" + host_header(p) + token_header();
    const qvwebtest::RawReply full = http_exchange(p, post + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "{\"len\":65536}");
    // Bytes beyond the declared length are ignored.
    EXPECT_EQ(http_exchange(p, post + "Content-Length: 3\r\n\r\nabcdef").body, "{\"len\":3}");
    EXPECT_EQ(http_exchange(p, post + "Content-Length: 0\r\n\r\n").body, "{\"len\":0}");

    struct Early {
        const char* what;
        std::string request;
        int status;
        std::string body;
    };
    // Each sends a large body the server never reads; the answer must still
    // arrive whole (the server drains before it closes).
    const std::string bulk(60000, 'z');
    const Early early[] = {
        {"too large", post + "Content-Length: 65537\r\n\r\n" + bulk, 413, "too large"},
        {"no length", post + "\r\n" + bulk, 411, "length required"},
        {"chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + bulk, 400, "bad request"},
        {"bad length", post + "Content-Length: 1e3\r\n\r\n" + bulk, 400, "bad request"},
        {"wrong host", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 60000\r\n\r\n" + bulk, 403,
         "forbidden"},
    };
    for (const Early& e : early) {
        const qvwebtest::RawReply r = http_exchange(p, e.request);
        EXPECT_EQ(r.status, e.status) << e.what;
        EXPECT_EQ(r.body, e.body) << e.what;
        EXPECT_EQ(r.header("Content-Type"), "text/plain") << e.what;
    }
}

TEST(Server, PortAndKeyFiles) {
    qvtest::TempDir dir;
    auto server = qvwebtest::make_server();
    server->port_file = dir.path / "play.port";
    server->key_file = dir.path / "play.key";
    // Left by an earlier run with a looser mode: rewritten owner-only.
    for (const auto& f : {server->port_file, server->key_file}) {
        qvtest::put(f, "old\n");
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    }
    ASSERT_EQ(server->listen(), qvplat::SockErr::ok);
    ASSERT_EQ(server->listen(), qvplat::SockErr::ok);  // already listening
    EXPECT_EQ(qvtest::get(server->port_file), std::to_string(server->port) + "\n");
    ASSERT_EQ(server->write_key_file(), qvplat::Err::ok);
    EXPECT_EQ(qvtest::get(server->key_file), std::string(qvwebtest::test_key) + "\n");
    for (const auto& f : {server->port_file, server->key_file}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_EQ(server->ui_url("/play.html"),
              "http://127.0.0.1:" + std::to_string(server->port) + "/play.html?k=" + std::string(qvwebtest::test_key));

    // The port is ours alone: a second server on it fails, says so and writes no port file.
    auto second = qvwebtest::make_server();
    second->port = server->port;
    second->port_file = dir.path / "other.port";
    testing::internal::CaptureStdout();
    EXPECT_EQ(second->listen(), qvplat::SockErr::addr_in_use);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "UI port " + std::to_string(server->port) + " is busy\n");
    EXPECT_FALSE(std::filesystem::exists(second->port_file));
    second->cookie_key.clear();
    EXPECT_EQ(second->ui_url("/play.html"), "http://127.0.0.1:" + std::to_string(server->port) + "/play.html");
}

TEST(Server, HandlerOutlivesTheServerOwner) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    qvweb::Limits limits;
    limits.shutdown_checks = 2;
    limits.shutdown_check_ms = 10;
    auto server = qvwebtest::make_server(limits, [&](const qvweb::ApiRequest&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return qvweb::ApiReply{200, {}, "{\"late\":1}", {}};
    });
    std::weak_ptr<qvweb::LocalServer> weak = server;
    auto running = std::make_unique<RunningServer>(std::move(server));
    const std::uint16_t p = running->port();
    RawConn c(p);
    ASSERT_TRUE(c.send(qvwebtest::get_request(p, "/api/x")));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    running.reset();  // stops, gives up waiting, drops the owner's reference
    EXPECT_FALSE(weak.expired());  // the connection thread still holds it
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(qvwebtest::parse_reply(c.read_all()).body, "{\"late\":1}");
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
}

TEST(Server, ExclusiveListenerRefusesASecondBind) {
    qvplat::SockErr err = qvplat::SockErr::ok;
    qvplat::ListenSocket a = qvplat::listen_loopback(0, 16, &err);
    ASSERT_TRUE(a.valid());
    qvplat::ListenSocket b = qvplat::listen_loopback(a.port(), 16, &err);
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(err, qvplat::SockErr::addr_in_use);
}

}  // namespace
