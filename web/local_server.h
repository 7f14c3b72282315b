#pragma once
// The tray's local HTTP server: 127.0.0.1 on a port the system picks, one
// request per connection, GET and POST only, bodies only with a
// Content-Length, every answer closes the connection. Pages come from the
// embedded resources; requests under /api/ go to the API handler after the
// guards (web/guards.h).
//
// Threads: the server thread accepts and answers at once what can be
// answered without a wait (pages, and the API requests api_at_once names)
// when the whole request is already there; every other connection goes to a
// connection thread of the crew, which waits parked between connections and
// grows on demand. Should an answer given at once still take long, a relief
// thread takes over the accepting; should the loop not keep up, a helper
// accepts beside it for a while (web/server_relief.cpp).
//
// Lifetime: the server is always held by a shared_ptr, and every thread of
// it holds one too, so a handler that outlives the shutdown wait (a pairing,
// an open message box) never touches a freed server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    int at_once_wait_ms = 50;       // how long the accepting thread waits for a request itself before handing it over
    int relief_ms = 20;             // an answer given at once that takes this long has its accepting taken over
    int helper_idle_ms = 100;       // a helper of the accepting with nothing to do for this long ends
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
    // API requests the server thread may answer itself: handlers that answer
    // from memory without waiting on others. Empty: none.
    std::function<bool(std::string_view method, std::string_view path)> api_at_once;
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
    // Reads, checks and answers one request on the socket; `buffer` holds
    // the bytes of it already read.
    Served serve(qvplat::ConnSocket& socket, std::string buffer = {});
    // The answer for one whole request (head up to its blank line, body of
    // Content-Length bytes). No socket involved.
    HttpAnswer answer(std::string_view head, std::string_view body) const;

    // "http://127.0.0.1:<port><path>", then "?k=<page key>" when there is one.
    std::string ui_url(std::string_view path) const;
    // Writes the page key and a line feed to key_file (mode 0600); the
    // reason when it cannot be written (invalid_parameter: no key_file).
    qvplat::Err write_key_file() const;

    int open_connections() const { return open_.load(); }
    // Connection threads of the crew alive, and those of them waiting for a connection.
    int connection_threads() const;
    int waiting_threads() const;
    const Limits& limits() const { return limits_; }

private:
    explicit LocalServer(Limits limits) : limits_(limits) {}

    // A connection on its way to a crew thread, and what is left to do.
    struct Handover {
        enum class Kind {
            serve,       // read and answer the request; `bytes` holds what was read of it
            send_rest,   // the answer is given; `bytes` is the part the socket did not take at once
            close_late,  // answered; bytes beyond the request wait unread
        };
        Kind kind = Kind::serve;
        qvplat::ConnSocket socket;
        std::string bytes;
        bool waited = false;  // the loop already waited for its request once
    };

    // Accepted by the loop, its request not there yet.
    struct Waiting {
        Handover h;
        std::chrono::steady_clock::time_point until;  // then it goes to the crew
    };
    enum class AtOnce { answered, wait, hand_over };

    // The accepting, by whichever thread holds the loop's turn `epoch`;
    // returns at stop or once another thread took the turn over. A helper
    // accepts beside the loop while it cannot keep up, and returns once it
    // found nothing to do for helper_idle_ms.
    void accept_turns(std::uint64_t epoch, bool helper = false);
    qvplat::ConnSocket accept_next(bool room, bool busy, const std::vector<Waiting>& waiting,
                                   std::vector<bool>& ready, int wait_ms, bool helper);
    void hand_over_late(std::vector<Waiting>& waiting);
    // One accepted connection: answered at once when it can be, else handed
    // over (or left waiting a while for its request to come).
    void take(Handover h, std::uint64_t turn, std::vector<Waiting>& waiting);
    AtOnce answer_at_once(Handover& h, std::uint64_t turn);
    void hand_over(Handover h);
    void crew_thread(Handover first);
    void finish(Handover& h);
    void close_listener();
    // Closes an accepted connection after `served`; close_connection with
    // linger drops the client's further bytes for a while first.
    void connection(qvplat::ConnSocket socket, Served served);
    void close_connection(qvplat::ConnSocket socket, bool linger);
    void forget(int fd);

    // Relief (web/server_relief.cpp).
    void start_relief();
    void relief_thread();
    std::uint64_t wait_to_relieve();
    // The loop holding `turn` begins or ends an answer.
    void answering(std::uint64_t turn, bool begun);
    void wake_relief();
    void start_helper();

    Limits limits_;
    std::atomic<bool> stop_{false};
    qvplat::ListenSocket listener_;
    std::atomic<int> open_{0};
    std::mutex accept_lock_;  // held around each accept on the listener
    std::atomic<int> in_accept_{0};  // threads at the listener
    std::atomic<bool> listener_closing_{false};
    std::mutex client_lock_;
    std::set<int> clients_;  // descriptors of open connections

    // The crew, guarded by crew_lock_.
    mutable std::mutex crew_lock_;
    std::condition_variable crew_job_;   // parked crew threads wait here
    std::condition_variable crew_stop_;  // the server thread waits here once it has handed the loop on
    std::deque<Handover> jobs_;
    int crew_threads_ = 0;  // alive
    int crew_idle_ = 0;     // parked and not yet given a job
    bool crew_stopped_ = false;

    // Relief: the loop's turn, and what the relief thread watches of it.
    std::atomic<std::uint64_t> loop_epoch_{1};
    std::atomic<std::int64_t> answering_since_{0};  // steady-clock ns; 0 between answers
    std::atomic<std::uint64_t> answers_{0};          // answers begun at once
    std::atomic<std::uint64_t> loop_waits_{0};       // times the loop waited at the listener
    std::atomic<bool> relief_asleep_{false};
    std::mutex relief_lock_;
    std::condition_variable relief_wake_;
    int relief_threads_ = 0;  // guarded by relief_lock_
    int helpers_ = 0;         // guarded by relief_lock_
};

// Starts LocalServer::run on a thread of its own (the tray's server thread);
// the thread holds the server. Throws std::system_error when no thread can be made.
std::thread start_ui_server_thread(std::shared_ptr<LocalServer> server);

}  // namespace qvweb
