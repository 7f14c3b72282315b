/*
 * Opens loopback TCP connections, sends request bytes unchanged and splits the answer into status,
 * head and body. http_exchange runs the whole path: connect, send, read until close or time-out,
 * then parse_reply. Failures do not throw on that path when connecting or sending; they end as a
 * reply with answered false. make_server prepares a server with the fixed test credentials, and
 * RunningServer listens before it starts the thread, then stops and joins it on destruction.
 */
#include "tests/web/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "web/resources.h"
#include "web/ui_api.h"

namespace qvwebtest {

std::string RawReply::header(std::string_view name) const {
    // The leading CRLF ties the match to the start of a line, so a name that is only the tail of a
    // longer one is not found.
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const std::size_t b = at + key.size();
    // parse_reply keeps the CRLF of the last header, so its value ends like the others. In a head
    // cut off mid-line find gives npos, and substr takes the rest.
    return head.substr(b, head.find("\r\n", b) - b);
}

int RawReply::count(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ":";
    int n = 0;
    for (std::size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) ++n;
    return n;
}

RawReply parse_reply(const std::string& bytes) {
    RawReply r;
    r.answered = !bytes.empty();
    const std::size_t end = bytes.find("\r\n\r\n");
    // Without a blank line everything goes to head, while the body stays empty and the status 0.
    if (end == std::string::npos) {
        r.head = bytes;
        return r;
    }
    // Two of the four bytes stay with the head as the end of its last header; the body starts
    // after all four.
    r.head = bytes.substr(0, end + 2);
    r.body = bytes.substr(end + 4);
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and the head needs at least 12.
    if (r.head.starts_with("HTTP/1.1 ") && r.head.size() >= 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

RawConn::RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        // connected() tests for this value, and the destructor must not close the descriptor a
        // second time.
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawConn::read_all(int timeout_ms) {
    std::string out;
    // One deadline covers all reads, so a server that trickles bytes cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value an error such as a reset; both keep the bytes
        // read so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool RawConn::closed_within(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // A close makes the socket readable too, so this cannot tell it from an answer, and it
    // consumes nothing.
    return ::poll(&p, 1, timeout_ms) > 0;
}

RawReply http_exchange(std::uint16_t port, std::string_view bytes, int timeout_ms) {
    RawConn c(port);
    if (!c.connected() || !c.send(bytes)) return {};
    return parse_reply(c.read_all(timeout_ms));
}

std::string host_header(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
std::string token_header() { return "X-QV-Token: " + std::string(test_token) + "\r\n"; }

qvweb::ApiReply echo_length(const qvweb::ApiRequest& r) {
    return {200, {}, "{\"len\":" + std::to_string(r.body.size()) + "}", {}};
}

std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra_headers) {
    std::string r = "GET " + std::string(target) + " HTTP/1.1\r\n";
    // Headers from the caller replace Host and token completely, which allows requests that lack
    // them. They must bring their own CRLF, since only the blank line is added after them.
    if (extra_headers.empty()) {
        r += host_header(port);
        if (target.starts_with("/api/")) r += token_header();
    } else {
        r += extra_headers;
    }
    return r + "\r\n";
}

RunningServer::RunningServer(std::shared_ptr<qvweb::LocalServer> server) : server_(std::move(server)) {
    if (server_->listen() != qvplat::SockErr::ok) throw std::runtime_error("listen failed");
    thread_ = qvweb::start_ui_server_thread(server_);
}

RunningServer::~RunningServer() { stop(); }

void RunningServer::stop() {
    server_->request_stop();
    // After a first stop() the thread is no longer joinable, so the destructor's call skips the
    // join.
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<qvweb::LocalServer> make_server(qvweb::Limits limits, qvweb::LocalServer::ApiHandler api) {
    auto s = qvweb::LocalServer::create(limits);
    s->api_token = std::string(test_token);
    s->cookie_key = std::string(test_key);
    s->cookie_mode = true;
    s->page_provider = [](const std::string& path, std::string& out) { return qvweb::embedded_page(path, out); };
    if (api) {
        s->api_handler = std::move(api);
    } else {
        // As the tray installs it.
        s->api_handler = [](const qvweb::ApiRequest& r) { return qvweb::ui_api(r); };
        s->api_at_once = qvweb::ui_api_at_once;
    }
    return s;
}

}  // namespace qvwebtest
