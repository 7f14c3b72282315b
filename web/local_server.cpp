#include "web/local_server.h"

#include <chrono>
#include <cstdio>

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

void LocalServer::connection(qvplat::ConnSocket socket, Served served) {
    // A closing socket with unread bytes answers the client with a reset,
    // which can destroy an answer it has not read yet. After an early answer
    // the client may still be sending: its bytes are read and dropped for a
    // while first. A request read whole leaves nothing to come, so the close
    // is immediate unless bytes beyond it wait unread. A connection dropped
    // without an answer is cut at once so it frees its place.
    const bool linger = served == Served::early || (served == Served::whole && socket.input_waiting());
    close_connection(std::move(socket), linger);
}

void LocalServer::close_connection(qvplat::ConnSocket socket, bool linger) {
    forget(socket.native());
    if (linger)
        socket.close_graceful(linger_bytes, limits_.linger_ms);
    else
        socket.close();
    open_.fetch_sub(1);
}

void LocalServer::forget(int fd) {
    std::lock_guard lock(client_lock_);
    clients_.erase(fd);
}

LocalServer::Served LocalServer::serve(qvplat::ConnSocket& socket, std::string buffer) {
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

    std::size_t end = head_end(buffer);
    while (end == std::string::npos && buffer.size() < max_head_end) {
        if (!receive(buffer)) break;
        end = head_end(buffer);
    }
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
