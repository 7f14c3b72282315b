#pragma once
// The tray's local HTTP server: 127.0.0.1 on a port the system picks, one
// request per connection, GET and POST only, bodies only with a
// Content-Length, every answer closes the connection. Pages come from the
// embedded resources; requests under /api/ go to the API handler after the
// guards (web/guards.h).
//
// Lifetime: the server is always held by a shared_ptr, and every connection
// thread holds one too, so a handler that outlives the shutdown wait (a
// pairing, an open message box) never touches a freed server.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/net/listen_socket.h"
#include "platform/net/sockets.h"
#include "web/api_slots.h"

namespace qvweb {

// The server's fixed limits. Tests pass shorter times; the product uses the
// defaults.
struct Limits {
    int backlog = 16;
    int max_connections = 32;
    int full_wait_ms = 20;          // the accept loop's pause while max_connections are open
    int accept_poll_ms = 200;
    int request_ms = 5000;          // whole request, head and body
    int recv_timeout_ms = 3000;
    std::size_t recv_chunk = 8192;
    int send_timeout_ms = 5000;
    int shutdown_checks = 200;      // waits for open connections at stop
    int shutdown_check_ms = 50;
    int idle_thread_ms = 30000;     // a connection thread with no next connection for this long ends
    int linger_ms = 500;            // after an early answer, how long the client's further bytes are dropped
};

// One answer of the server.
struct HttpAnswer {
    int status = 0;  // 0: close without an answer
    std::string content_type;
    std::string body;
    std::string extra_headers;
};

// The whole response text: status line, the fixed headers, the extra
// headers, a blank line and the body.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers);

class LocalServer : public std::enable_shared_from_this<LocalServer> {
public:
    using ApiHandler = std::function<ApiReply(const ApiRequest&)>;
    using PageProvider = std::function<bool(const std::string& path, std::string& out)>;

    static std::shared_ptr<LocalServer> create(Limits limits = {});

    // Configuration: set before listen() and never changed afterwards.
    std::string api_token;          // 32 lower-case hex digits; empty refuses every API request
    ApiHandler api_handler;         // the tray installs ui_api
    PageProvider page_provider;     // the tray installs embedded_page
    std::uint16_t port = 0;         // 0 before listen(): the system picks one
    std::filesystem::path port_file;  // play.port; empty = none
    std::string cookie_key;         // the page key; empty = no key
    bool cookie_mode = false;
    std::string cookie_name = "qv_play";
    std::filesystem::path key_file;   // play.key

    // Binds 127.0.0.1:port and listens; writes the port file (a failure to
    // write it is logged, the server listens all the same). ok at once when
    // already listening. On failure prints "UI port %d is busy" and gives the
    // reason.
    qvplat::SockErr listen();
    // listen(), then accepts until request_stop(); then closes the listener
    // and waits a while for open connections (they end by their time-outs).
    void run();
    void request_stop();
    bool listening() const { return listener_.valid(); }

    // How serve() left a connection.
    enum class Served {
        dropped,  // closed without an answer
        whole,    // the whole request was read, then answered
        early,    // answered before the request was read whole (the client may still be sending)
    };
    // Reads, checks and answers one request on the socket.
    Served serve(qvplat::ConnSocket& socket);
    // The answer for one whole request (head up to its blank line, body of
    // Content-Length bytes). No socket involved.
    HttpAnswer answer(std::string_view head, std::string_view body) const;

    // "http://127.0.0.1:<port><path>", then "?k=<page key>" when there is one.
    std::string ui_url(std::string_view path) const;
    // Writes the page key and a line feed to key_file (mode 0600); the
    // reason when it cannot be written (invalid_parameter: no key_file).
    qvplat::Err write_key_file() const;

    int open_connections() const { return open_.load(); }
    // Connection threads alive, and those of them waiting for a connection.
    int connection_threads() const;
    int waiting_threads() const;
    const Limits& limits() const { return limits_; }

private:
    explicit LocalServer(Limits limits) : limits_(limits) {}
    // Connection threads take their next connections off the listener
    // themselves: one wake per connection, no hand-over between threads.
    // The server thread accepts only while no connection thread is waiting
    // (all busy, blocked in a long poll or a tool run) and starts a new
    // connection thread for what it accepts: the crew grows on demand.
    enum class Turn { got, none, full, stopped };
    // One turn at the listener: a connection thread waits there with its
    // waiter, the server thread (crew null) takes what is already waiting.
    Turn take_turn(qvplat::ListenWaiter* crew, qvplat::ConnSocket& out);
    void lead_accepts();
    void crew_thread(qvplat::ConnSocket first);
    void close_listener();
    void connection(qvplat::ConnSocket socket);
    void forget(int fd);

    Limits limits_;
    std::atomic<bool> stop_{false};
    qvplat::ListenSocket listener_;
    std::atomic<int> open_{0};
    std::mutex client_lock_;
    std::set<int> clients_;  // descriptors of open connections
    // The crew: guarded by crew_lock_.
    mutable std::mutex crew_lock_;
    std::condition_variable crew_wake_;  // the server thread waits here
    int crew_threads_ = 0;   // connection threads alive
    int crew_waiting_ = 0;   // of them, waiting at the listener
    int in_accept_ = 0;      // waiting or accepting threads, the server thread included
    bool crew_stopped_ = false;
};

// Starts LocalServer::run on a thread of its own (the tray's server thread);
// the thread holds the server. Throws std::system_error when no thread can be made.
std::thread start_ui_server_thread(std::shared_ptr<LocalServer> server);

}  // namespace qvweb
