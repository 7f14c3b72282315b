#pragma once
// A raw HTTP client for the local server's tests: it sends exactly the bytes
// given (malformed ones included) and reads whatever comes back until the
// server closes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "web/local_server.h"

namespace qvwebtest {

struct RawReply {
    bool answered = false;  // any bytes came back
    int status = 0;
    std::string head;  // status line and headers, up to the blank line
    std::string body;
    // The first header of that name (exact case), "" when absent.
    std::string header(std::string_view name) const;
    int count(std::string_view name) const;
};

RawReply parse_reply(const std::string& bytes);

// One client connection to 127.0.0.1:port.
class RawConn {
public:
    explicit RawConn(std::uint16_t port);
    ~RawConn();
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads until the server closes or timeout_ms pass; the bytes so far.
    std::string read_all(int timeout_ms = 5000);
    // True when the server closed (or answered) within timeout_ms.
    bool closed_within(int timeout_ms);

private:
    int fd_ = -1;
};

// Sends the bytes on a new connection and reads the answer.
RawReply http_exchange(std::uint16_t port, std::string_view bytes, int timeout_ms = 5000);

// The Host line for 127.0.0.1:port and the token line of test_token, each
// ending in CRLF.
std::string host_header(std::uint16_t port);
std::string token_header();

// A request with the right Host (and token for /api/ paths) unless the
// caller gives headers of its own.
std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra_headers = {});

// A server running on its own thread, stopped and joined at the end.
class RunningServer {
public:
    explicit RunningServer(std::shared_ptr<qvweb::LocalServer> server);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    qvweb::LocalServer& operator*() { return *server_; }
    qvweb::LocalServer* operator->() { return server_.get(); }
    std::uint16_t port() const { return server_->port; }
    // Stops the accept loop and waits for run() to return.
    void stop();

private:
    std::shared_ptr<qvweb::LocalServer> server_;
    std::thread thread_;
};

inline constexpr std::string_view test_token = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view test_key = "fedcba9876543210fedcba9876543210";

// A server with the test token and key, cookie mode on, embedded pages and
// the given API handler (ui_api when none).
std::shared_ptr<qvweb::LocalServer> make_server(qvweb::Limits limits = {},
                                                qvweb::LocalServer::ApiHandler api = {});

// An API handler that answers every request with the length of its body:
// {"len":N}.
qvweb::ApiReply echo_length(const qvweb::ApiRequest& r);

}  // namespace qvwebtest
