// The tray's options, the sound-check pause rule, and the start-sending
// forwarder's exchange with a running tray byte for byte.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/sockets.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tray/forwarder.h"
#include "tray/tray_main.h"

namespace qv {
namespace {

TEST(TrayOptions, Table) {
    // Puts a program name in front, because the parser skips the first element. The last check of
    // this test calls the parser without the helper to show that skip.
    auto p = [](std::vector<std::string> a) {
        a.insert(a.begin(), "quorvane");
        return parse_tray_options(a);
    };
    EXPECT_TRUE(p({}).ui);
    // Of --ui and --no-ui the last one given wins, in either order. A repeated --render follows
    // the same rule.
    EXPECT_FALSE(p({"--ui", "--no-ui"}).ui);
    EXPECT_TRUE(p({"--no-ui", "--ui"}).ui);
    EXPECT_TRUE(p({"--ui", "--No-Ui"}).ui);  // case-sensitive: ignored
    EXPECT_TRUE(p({"--render", "card.bmp"}).render);
    EXPECT_EQ(p({"--render", "card.bmp"}).render_path, "card.bmp");
    EXPECT_FALSE(p({"--render"}).render);  // without its file the option is ignored
    EXPECT_EQ(p({"--render", "a", "--render", "b"}).render_path, "b");
    EXPECT_EQ(p({"--state", "live"}).state_name, "live");
    const TrayOptions all = p({"--background", "--quiet-restart", "--start-sending",
                               "--allow-legacy-window-capture", "--no-tray", "--unknown"});
    EXPECT_TRUE(all.background && all.quiet_restart && all.start_sending && all.legacy_window_capture &&
                all.no_tray);
    // The program itself is never read as an option.
    EXPECT_FALSE(parse_tray_options({"--no-tray"}).no_tray);
}

// The saved text is an id, a space and a time in milliseconds. A pause may be restored only for
// the same id and while it is less than 12 hours old: at 11 hours 59 minutes it still counts, at
// exactly 12 hours it does not. A time even 1 ms in the future is refused as well.
TEST(TrayOptions, SoundCheckPause) {
    const std::int64_t now = 13'000'000'000'000;
    const std::int64_t h12 = 43'200'000;
    const std::string fresh = "55 " + std::to_string(now - h12 + 60'000);
    EXPECT_TRUE(pause_restorable(fresh, 55, now));
    EXPECT_FALSE(pause_restorable("55 " + std::to_string(now - h12), 55, now));
    EXPECT_FALSE(pause_restorable(fresh, 56, now));
    EXPECT_FALSE(pause_restorable(fresh, -1, now));
    EXPECT_FALSE(pause_restorable("55 " + std::to_string(now + 1), 55, now));
    // Broken text has to end in a plain false, including an id too large for 64 bits; an exception
    // from reading the number would fail the test.
    for (const char* bad : {"", "55", "55x 1", "x 1", "55  ", "99999999999999999999 1"})
        EXPECT_FALSE(pause_restorable(bad, 55, now)) << bad;
}

TEST(Forwarder, PageToken) {
    const std::string t(32, 'a');
    EXPECT_EQ(page_token("<script>window.QV_TOKEN='" + t + "'</script>"), t);
    // A token needs exactly the expected length and its closing quote. 31 characters, or a page
    // cut off before the quote, give an empty string and not a partial token.
    EXPECT_EQ(page_token("window.QV_TOKEN='" + std::string(31, 'a') + "'"), "");
    EXPECT_EQ(page_token("window.QV_TOKEN='" + t), "");
    EXPECT_EQ(page_token("nothing"), "");
}

// A one-shot HTTP server that records each request and answers from a list.
class FakeTray {
public:
    // Port 0 lets the system pick a free port on 127.0.0.1. Listening begins before the thread
    // starts, so port() is valid and a client can connect as soon as the constructor returns. The
    // thread takes one connection for each answer, in order, and ends early if none arrives within
    // the accept limit.
    explicit FakeTray(std::vector<std::string> answers) : answers_(std::move(answers)) {
        listener_ = qvplat::listen_tcp(0x7F000001u, 0, 4);
        port_ = qvplat::local_port(listener_);
        thread_ = std::thread([this] {
            for (const std::string& answer : answers_) {
                qvplat::Socket c = qvplat::accept_conn(listener_, 5000);
                if (!c.valid()) return;
                std::string got;
                char buf[4096];
                // The order of the two conditions matters: body_complete relies on the blank line
                // being there, and it is called only once that line has been found.
                while (got.find("\r\n\r\n") == std::string::npos || !body_complete(got)) {
                    const long n = qvplat::recv_some(c, buf, sizeof buf);
                    // If the client closes or the read fails, the loop ends and whatever arrived
                    // is still recorded, so a test can see a cut-off request.
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                requests.push_back(got);
                qvplat::send_all(c, answer.data(), answer.size());
            }
        });
    }
    ~FakeTray() {
        // A std::thread destroyed while still joinable ends the whole program, so a test that
        // leaves early through an ASSERT still needs this join.
        if (thread_.joinable()) thread_.join();
    }
    // Call this once, and before reading requests: the thread fills that list without a lock, and
    // the join is what makes reading it from the test valid.
    void join() { thread_.join(); }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests;

private:
    // Compares the bytes after the blank line with Content-Length, whose name, colon and space
    // take 16 characters. A request without that header, such as the GET, is complete at the blank
    // line. The POST body here has 25 bytes and may arrive later than its headers.
    static bool body_complete(const std::string& r) {
        const std::size_t at = r.find("Content-Length: ");
        if (at == std::string::npos) return true;
        return r.size() - (r.find("\r\n\r\n") + 4) >= std::stoul(r.substr(at + 16));
    }
    std::vector<std::string> answers_;
    qvplat::Socket listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Points LOCALAPPDATA at a temporary folder, so the forwarder finds the port and key files written
// by files() and not those of a tray really running on the machine.
class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("LOCALAPPDATA", dir.path.string());
        std::filesystem::create_directories(dir.path / "Quorvane");
    }
    void files(const std::string& port, const std::string& key) {
        qvtest::put(dir.path / "Quorvane" / "play.port", port);
        qvtest::put(dir.path / "Quorvane" / "play.key", key);
    }
    qvtest::TempDir dir{"qv-forwarder"};
    qvtest::EnvGuard env;
    const std::string key = std::string(32, 'k');
    const std::string token = std::string(32, 't');
};

TEST_F(ForwarderTest, ExactRequestsAndA200) {
    FakeTray tray({"HTTP/1.1 200 OK\r\n\r\n<script>window.QV_TOKEN='" + token + "'</script>",
                   "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"ok\":1}"});
    const std::string p = std::to_string(tray.port());
    // White space after the port number is accepted, while a space between digits is refused in
    // the malformed cases below.
    files(p + "\n ", key);
    EXPECT_EQ(forward_start_sending(), Forwarded::started);
    tray.join();
    ASSERT_EQ(tray.requests.size(), 2u);
    EXPECT_EQ(tray.requests[0], "GET /play.html HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: qv_play=" + key +
                                    "\r\nConnection: close\r\n\r\n");
    const std::string body = "{\"display\":1,\"monitor\":0}";
    // The key goes only into the page request, as a cookie. The POST proves itself with the token
    // taken from that page and carries no cookie.
    EXPECT_EQ(tray.requests[1], "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-QV-Token: " + token +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A complete status line other than 200 means the tray answered and said no. Anything less gives
// no_tray, as does "HTTP/1.1 20", where the code has only two digits. The printed line is the
// status line without its carriage return.
TEST_F(ForwarderTest, RefusedStartIsToldApartFromNoAnswer) {
    struct Case {
        const char* answer;
        Forwarded result;
        const char* printed;
    };
    const Case cases[] = {
        {"HTTP/1.1 409 Conflict\r\n\r\n{}", Forwarded::refused, "start-sending: HTTP/1.1 409 Conflict\n"},
        {"HTTP/1.1 501 Not Implemented\r\n\r\n{}", Forwarded::refused,
         "start-sending: HTTP/1.1 501 Not Implemented\n"},
        // Nothing or a cut-short line: the running tray may still start.
        {"", Forwarded::no_tray, "start-sending: \n"},
        {"HTTP/1.1 20", Forwarded::no_tray, "start-sending: HTTP/1.1 20\n"},
    };
    for (const Case& c : cases) {
        // The first answer supplies a valid token in every case, so the forwarder gets as far as
        // the POST and only the second answer decides the result.
        FakeTray tray({"HTTP/1.1 200 OK\r\n\r\nwindow.QV_TOKEN='" + token + "'", c.answer});
        files(std::to_string(tray.port()), key);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(forward_start_sending(), c.result) << c.answer;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        tray.join();
        EXPECT_EQ(tray.requests.size(), 2u);
    }
}

TEST_F(ForwarderTest, ShortTokenEndsBeforeThePost) {
    FakeTray tray({"HTTP/1.1 200 OK\r\n\r\nwindow.QV_TOKEN='" + std::string(31, 't') + "'"});
    files(std::to_string(tray.port()), key);
    // Without a full token there is nothing to send as X-QV-Token, so the result is the same as
    // for a tray that is not there.
    EXPECT_EQ(forward_start_sending(), Forwarded::no_tray);
    tray.join();
    EXPECT_EQ(tray.requests.size(), 1u);  // no POST
}

TEST_F(ForwarderTest, MalformedFilesAreRefusedWithoutConnecting) {
    // The counter is compared at the end, because no_tray alone would not tell a refused file from
    // a failed connection.
    const std::uint64_t before = qvplat::sockets_created();
    for (const char* port : {"+8123", "81 23", "80a", ""}) {
        // The key is valid here, so only the port text can be at fault; the two later calls turn
        // this round with a good port and a key one character too short or too long. "+8123" is
        // refused although many number readers accept a sign.
        files(port, key);
        EXPECT_EQ(forward_start_sending(), Forwarded::no_tray) << port;
    }
    files("8123", std::string(31, 'k'));
    EXPECT_EQ(forward_start_sending(), Forwarded::no_tray);
    files("8123", std::string(33, 'k'));
    EXPECT_EQ(forward_start_sending(), Forwarded::no_tray);
    EXPECT_EQ(qvplat::sockets_created(), before);
}

}  // namespace
}  // namespace qv
