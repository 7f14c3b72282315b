// Drives the local server's request handling with arbitrary bytes as if they
// had been received on a connection: the head checks, header lookup, the
// guards, query decoding and the page and API answers. Besides crashes and
// memory errors it checks that only the statuses the server may give come
// back, and that no cross-origin header is ever sent.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_request.h"
#include "web/local_server.h"
#include "web/resources.h"

namespace {

std::shared_ptr<qvweb::LocalServer> make() {
    auto s = qvweb::LocalServer::create();
    s->port = 4242;
    s->api_token = "0123456789abcdef0123456789abcdef";
    s->cookie_key = "fedcba9876543210fedcba9876543210";
    s->cookie_mode = true;
    s->page_provider = [](const std::string& path, std::string& out) { return qvweb::embedded_page(path, out); };
    s->api_handler = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvweb::query_param_decoded(r.query, "id") + r.header("Cookie") + r.arg();
        return reply;
    };
    return s;
}

// A header line of the response head names an Access-Control header. Only
// header names count: a redirect's Location may carry any query text.
bool cross_origin_header(std::string_view response) {
    const std::size_t head_end = response.find("\r\n\r\n");
    std::string_view head = response.substr(0, head_end);
    constexpr std::string_view name = "access-control-";
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        if (line.size() >= name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
            if (same) return true;
        }
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<qvweb::LocalServer> server = make();
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);

    const std::size_t end = qvweb::head_end(buffer);
    if (end == std::string_view::npos || end > qvweb::max_head_end) return 0;
    const std::string_view head = buffer.substr(0, end);
    const qvweb::HeadCheck check = qvweb::check_head(head);
    if (check.status == 0 && check.body_length > qvweb::max_body_bytes) __builtin_trap();
    const std::string_view rest = buffer.substr(end);
    if (check.status == 0 && rest.size() < check.body_length) return 0;

    const qvweb::HttpAnswer a = server->answer(head, rest.substr(0, check.status == 0 ? check.body_length : 0));
    switch (a.status) {
    case 200: case 302: case 400: case 403: case 404: case 411: case 413: case 500: break;
    default: __builtin_trap();
    }
    // A redirect only ever leads back to the page path of this server.
    if (a.status == 302 && !a.extra_headers.starts_with("Location: /")) __builtin_trap();

    const std::string response = qvweb::http_response(a.status, a.content_type, a.body, a.extra_headers);
    if (cross_origin_header(response)) __builtin_trap();

    // The query reader never grows its input.
    const qvweb::Target t = qvweb::split_target(check.target);
    if (qvweb::query_param_decoded(t.query, "k").size() > t.query.size()) __builtin_trap();
    (void)qvweb::header_value(buffer, "Host");
    return 0;
}
