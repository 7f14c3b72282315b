#include "web/local_server.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/caught.h"
#include "platform/files/files.h"
#include "platform/process/thread_start.h"
#include "web/guards.h"
#include "web/http_request.h"

namespace qvweb {

namespace {

constexpr std::string_view json_type = "application/json; charset=utf-8";
// At most this much of the client's further bytes is read and dropped after an early answer.
constexpr std::size_t linger_bytes = 65536;

HttpAnswer plain(int status, std::string_view body) { return {status, "text/plain", std::string(body), {}}; }

qvplat::Err write_small_file(const std::filesystem::path& path, const std::string& text) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::read;
    o.disposition = qvplat::Disposition::create_always;
    qvplat::File f;
    if (const qvplat::Err e = qvplat::open_file(path, o, f); e != qvplat::Err::ok) return e;
    // A file that already existed keeps its old mode when it is replaced:
    // owner-only again before the text goes in.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return qvplat::err_from_errno(ec.value());
    std::size_t written = 0;
    if (const qvplat::Err e = f.write(text, written); e != qvplat::Err::ok) return e;
    return written == text.size() ? qvplat::Err::ok : qvplat::Err::disk_full;
}

}  // namespace

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers) {
    const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : "Error";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: ";
    out += content_type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
}

std::thread start_ui_server_thread(std::shared_ptr<LocalServer> server) {
    return qvplat::start_thread("qv-ui-server", [server = std::move(server)] { server->run(); });
}

std::shared_ptr<LocalServer> LocalServer::create(Limits limits) {
    return std::shared_ptr<LocalServer>(new LocalServer(limits));
}

qvplat::SockErr LocalServer::listen() {
    if (listener_.valid()) return qvplat::SockErr::ok;
    qvplat::SockErr why = qvplat::SockErr::ok;
    qvplat::ListenSocket s = qvplat::listen_loopback(port, limits_.backlog, &why);
    if (!s.valid()) {
        if (why == qvplat::SockErr::ok) why = qvplat::SockErr::failed;
        std::printf("UI port %d is busy\n", static_cast<int>(port));
        std::fflush(stdout);
        // "busy" is the usual case; any other reason goes to the log as well.
        if (why != qvplat::SockErr::addr_in_use) std::fprintf(stderr, "UI port: %s\n", qvplat::sock_err_text(why));
        return why;
    }
    listener_ = std::move(s);
    port = listener_.port();
    // The server works without the port file; only the log learns it is missing.
    if (!port_file.empty()) {
        if (const qvplat::Err e = write_small_file(port_file, std::to_string(port) + "\n"); e != qvplat::Err::ok)
            std::fprintf(stderr, "UI port file: %s\n", qvplat::err_text(e).c_str());
    }
    return qvplat::SockErr::ok;
}

qvplat::Err LocalServer::write_key_file() const {
    if (key_file.empty()) return qvplat::Err::invalid_parameter;
    return write_small_file(key_file, cookie_key + "\n");
}

std::string LocalServer::ui_url(std::string_view path) const {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    if (!cookie_key.empty()) url += "?k=" + cookie_key;
    return url;
}

void LocalServer::request_stop() {
    stop_.store(true);
    std::lock_guard lock(crew_lock_);
    crew_wake_.notify_all();
}

int LocalServer::connection_threads() const {
    std::lock_guard lock(crew_lock_);
    return crew_threads_;
}

int LocalServer::waiting_threads() const {
    std::lock_guard lock(crew_lock_);
    return crew_waiting_;
}

void LocalServer::run() {
    if (listen() != qvplat::SockErr::ok) return;
    lead_accepts();
    close_listener();
    // Open connections are not cut: they end by their own time-outs.
    for (int i = 0; i < limits_.shutdown_checks && open_.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(limits_.shutdown_check_ms));
}

void LocalServer::lead_accepts() {
    while (!stop_.load()) {
        {
            std::unique_lock lock(crew_lock_);
            if (crew_waiting_ > 0) {
                // The crew takes the connections; look again once the last
                // of it has left the listener.
                crew_wake_.wait_for(lock, std::chrono::milliseconds(limits_.accept_poll_ms),
                                    [&] { return crew_waiting_ == 0 || stop_.load(); });
                continue;
            }
        }
        if (!listener_.wait_readable(limits_.accept_poll_ms) || stop_.load()) continue;
        qvplat::ConnSocket socket;
        const Turn turn = take_turn(nullptr, socket);
        if (turn == Turn::full) std::this_thread::sleep_for(std::chrono::milliseconds(limits_.full_wait_ms));
        if (turn != Turn::got) continue;
        {
            std::lock_guard lock(crew_lock_);
            ++crew_threads_;
        }
        // The socket sits in a shared slot so that it is still ours to close
        // when no thread can be made.
        auto slot = std::make_shared<qvplat::ConnSocket>(std::move(socket));
        std::shared_ptr<LocalServer> self = shared_from_this();
        if (qvplat::start_detached_thread("qv-http-conn", [self, slot] { self->crew_thread(std::move(*slot)); }))
            continue;
        {
            std::lock_guard lock(crew_lock_);
            --crew_threads_;
        }
        forget(slot->native());
        slot->close();
        open_.fetch_sub(1);
    }
}

LocalServer::Turn LocalServer::take_turn(qvplat::ListenWaiter* crew, qvplat::ConnSocket& out) {
    {
        std::lock_guard lock(crew_lock_);
        if (crew_stopped_) return Turn::stopped;
        // The server thread leaves waiting connections to the crew.
        if (!crew && crew_waiting_ > 0) return Turn::none;
        // Threads at the listener count as open connections: none of them
        // can take one beyond the limit.
        if (open_.load() + in_accept_ >= limits_.max_connections) return Turn::full;
        ++in_accept_;
        if (crew) ++crew_waiting_;
    }
    if (!crew || crew->wait(limits_.accept_poll_ms)) out = listener_.accept();
    std::lock_guard lock(crew_lock_);
    --in_accept_;
    if (crew) --crew_waiting_;
    if (out.valid()) {
        open_.fetch_add(1);
        std::lock_guard clients(client_lock_);
        clients_.insert(out.native());
    }
    if ((crew && crew_waiting_ == 0) || (crew_stopped_ && in_accept_ == 0)) crew_wake_.notify_all();
    return out.valid() ? Turn::got : Turn::none;
}

void LocalServer::crew_thread(qvplat::ConnSocket first) {
    connection(std::move(first));
    qvplat::ListenWaiter waiter;
    {
        // Registered only while the listener is sure to be open.
        std::lock_guard lock(crew_lock_);
        if (!crew_stopped_) waiter = qvplat::ListenWaiter(listener_);
    }
    auto last = std::chrono::steady_clock::now();
    const auto idle = std::chrono::milliseconds(limits_.idle_thread_ms);
    while (waiter.valid()) {
        qvplat::ConnSocket socket;
        const Turn turn = take_turn(&waiter, socket);
        if (turn == Turn::got) {
            connection(std::move(socket));
            last = std::chrono::steady_clock::now();
            continue;
        }
        if (turn == Turn::stopped || std::chrono::steady_clock::now() - last >= idle) break;
        if (turn == Turn::full) std::this_thread::sleep_for(std::chrono::milliseconds(limits_.full_wait_ms));
    }
    std::lock_guard lock(crew_lock_);
    --crew_threads_;
}

void LocalServer::close_listener() {
    {
        // No thread may be at the listener when it closes: its number could
        // be another descriptor's by the time that thread called accept.
        std::unique_lock lock(crew_lock_);
        crew_stopped_ = true;
        crew_wake_.wait(lock, [&] { return in_accept_ == 0; });
    }
    listener_.close();
}

void LocalServer::connection(qvplat::ConnSocket socket) {
    Served served = Served::dropped;
    try {
        served = serve(socket);
    } catch (...) {
        // A failed request only loses its own answer.
        qv::log_caught("ui connection");
    }
    forget(socket.native());
    // A closing socket with unread bytes answers the client with a reset,
    // which can destroy an answer it has not read yet. After an early answer
    // the client may still be sending: its bytes are read and dropped for a
    // while first. A request read whole leaves nothing to come, so the close
    // is immediate unless bytes beyond it wait unread. A connection dropped
    // without an answer is cut at once so it frees its place.
    if (served == Served::early || (served == Served::whole && socket.input_waiting()))
        socket.close_graceful(linger_bytes, limits_.linger_ms);
    else
        socket.close();
    open_.fetch_sub(1);
}

void LocalServer::forget(int fd) {
    std::lock_guard<std::mutex> lock(client_lock_);
    clients_.erase(fd);
}

LocalServer::Served LocalServer::serve(qvplat::ConnSocket& socket) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(limits_.request_ms);

    // Waits for bytes no longer than the deadline and the receive time-out
    // (each receive bounds its own wait, so the socket needs no receive
    // time-out of its own); false when neither leaves time or nothing came.
    auto receive = [&](std::string& buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        const int wait = static_cast<int>(std::min<long long>(left, limits_.recv_timeout_ms));
        const std::size_t old = buffer.size();
        buffer.resize(old + limits_.recv_chunk);
        const long got = socket.recv_within(buffer.data() + old, limits_.recv_chunk, wait);
        buffer.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
        return got > 0;
    };

    std::string buffer;
    std::size_t end = std::string::npos;
    while (buffer.size() < max_head_end) {
        if (!receive(buffer)) break;
        end = head_end(buffer);
        if (end != std::string::npos) break;
    }
    if (end == std::string::npos) end = head_end(buffer);
    if (end == std::string::npos || end > max_head_end) return Served::dropped;

    const std::string_view head(buffer.data(), end);
    HeadCheck check = check_head(head);
    HttpAnswer a;
    Served served = Served::early;
    if (check.status != 0) {
        a = plain(check.status, check.error_body);
    } else {
        while (buffer.size() < end + check.body_length)
            if (!receive(buffer)) return Served::dropped;
        served = Served::whole;
        a = answer(std::string_view(buffer.data(), end), std::string_view(buffer.data() + end, check.body_length));
    }
    if (a.status == 0) return Served::dropped;
    const std::string response = http_response(a.status, a.content_type, a.body, a.extra_headers);
    socket.set_send_timeout(limits_.send_timeout_ms);
    return socket.send_all(response.data(), response.size()) ? served : Served::dropped;
}

HttpAnswer LocalServer::answer(std::string_view head, std::string_view body) const {
    const HeadCheck check = check_head(head);
    if (check.status != 0) return plain(check.status, check.error_body);
    const Target target = split_target(check.target);
    const bool is_api = target.path.starts_with("/api/");

    if (!check_origin(head, is_api, port)) return plain(403, "forbidden");

    if (is_api) {
        if (!token_ok(head, api_token)) return {403, "application/json", "{\"error\":\"token\"}", {}};
        if (!api_handler) return {500, std::string(json_type), "{\"error\":\"internal\"}", {}};
        ApiRequest request;
        request.method = check.method;
        request.path = target.path;
        request.query = target.query;
        request.head.assign(head);
        request.body.assign(body.substr(0, check.body_length));
        ApiReply reply;
        try {
            reply = api_handler(request);
        } catch (...) {
            qv::log_caught("ui api request");
            return {500, std::string(json_type), "{\"error\":\"internal\"}", {}};
        }
        HttpAnswer a;
        a.status = reply.status;
        a.content_type = reply.status == 200 && !reply.content_type.empty() ? reply.content_type : std::string(json_type);
        a.body = std::move(reply.body);
        a.extra_headers = std::move(reply.extra_headers);
        return a;
    }

    const std::string path = target.path == "/" ? std::string("/index.html") : target.path;
    const std::optional<std::string_view> type = content_type_for(path);
    if (!type) return plain(404, "not found");
    if ((path.size() > 1 && path.find("..") != std::string::npos) || path.find('\\') != std::string::npos)
        return plain(404, "not found");
    std::string page;
    if (!page_provider || !page_provider(path, page)) return plain(404, "not found");

    if (type->starts_with("text/html") && page.find(token_marker) != std::string::npos) {
        const PageGate gate = page_key_gate(path, target.query, head, cookie_mode, cookie_name, cookie_key);
        if (gate.kind == PageGate::redirect) return {302, "text/plain", {}, gate.extra_headers};
        if (gate.kind == PageGate::refuse) return {403, "text/html; charset=utf-8", std::string(no_cookie_page), {}};
        page = insert_token(page, api_token);
    }
    return {200, std::string(*type), std::move(page), {}};
}

}  // namespace qvweb
