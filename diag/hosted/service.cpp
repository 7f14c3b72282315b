/*
 * Splits service addresses into their parts, runs one blocking HTTPS request with a capped answer,
 * and picks string members out of the JSON that comes back. A caller parses an address first and
 * passes the resulting ServiceUrl to https_request, which applies the allow rule again before it
 * connects. Failures are reported in the returned structs: `ok` stays false for an address, and
 * status 0 stands for no usable answer. The two time limits are the only state shared between
 * calls.
 */
#include "diag/hosted/service.h"

#include <atomic>

#include "common/app_version.h"
#include "common/build_settings.h"
#include "platform/net/https.h"

namespace qvdiag {
namespace {

constexpr std::size_t host_max = 255;
constexpr std::size_t path_max = 4095;
constexpr std::size_t piece = 4096;

// Resolving plus connecting (15 s each), and sending or receiving.
constexpr int default_connect_ms = 30000;
constexpr int default_stall_ms = 60000;
// Atomic because a test may change them while another thread makes a request; each request copies
// both before it starts.
std::atomic<int> connect_ms{default_connect_ms};
std::atomic<int> stall_ms{default_stall_ms};

}  // namespace

std::string service_base_url() {
    return std::string("https://") + qv::build::service_host + "/functions/v1/quorvane-beta";
}

// Every early return leaves `ok` false, even where `https` is already set, so callers must test
// `ok` first. As an example, "host:8443/x?y=1" after the scheme gives host "host", port 8443 and
// path "/x?y=1".
ServiceUrl parse_service_url(std::string_view address) {
    ServiceUrl u;
    const std::size_t sep = address.find("://");
    if (address.empty() || sep == std::string_view::npos) return u;
    std::string scheme(address.substr(0, sep));
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (scheme == "https") {
        u.https = true;
    } else if (scheme != "http") {
        return u;
    }
    std::string_view rest = address.substr(sep + 3);
    const std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    const std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    // Everything up to the last "@" is user information. Dropping it here keeps it out of the host
    // that later comparisons look at.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after "]".
    // The brackets stay part of the host.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return u;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return u;
            port_text = after.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    std::uint32_t port = u.https ? 443 : 80;
    if (!port_text.empty()) {
        // Five digits make at most 99999, so the sum can't overflow before the range check. A
        // colon with nothing after it keeps the scheme's default port.
        if (port_text.size() > 5) return u;
        port = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') return u;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) return u;
    }
    if (host.size() > host_max || tail.size() > path_max) return u;
    u.host = std::string(host);
    u.path = std::string(tail);
    u.port = static_cast<std::uint16_t>(port);
    u.ok = !u.host.empty();
    return u;
}

bool service_url_allowed(const ServiceUrl& url) { return url.ok && url.https && !url.host.empty(); }

HttpsReply https_request(std::string_view method, const ServiceUrl& url, std::string_view headers,
                         std::string_view body) {
    HttpsReply reply;
    if (!service_url_allowed(url)) {
        reply.error = "no connection";
        return reply;
    }
    qvplat::HttpsCall call;
    call.method = std::string(method);
    call.host = url.host;
    call.port = url.port;
    // The request path has to begin with "/": an empty path becomes "/", and "?a=1" becomes
    // "/?a=1".
    call.path = url.path.empty() || url.path.front() != '/' ? "/" + url.path : url.path;
    // Empty lines are skipped. After the last header `at` lands beyond the end, which stops the
    // loop.
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string_view::npos) end = headers.size();
        if (end > at) call.headers.emplace_back(headers.substr(at, end - at));
        at = end + 2;
    }
    call.body = std::string(body);
    call.user_agent = "QuorvaneReport/" + std::string(qv::app_version);
    call.connect_ms = connect_ms.load();
    call.stall_ms = stall_ms.load();

    // The body is taken in pieces of at most 4 KiB; the first piece that would
    // pass the limit ends the reading and is not kept.
    bool too_long = false;
    const qvplat::HttpsAnswer a = qvplat::https_call(call, {}, [&](std::string_view data) {
        while (!data.empty()) {
            const std::string_view p = data.substr(0, piece);
            // With 16000 bytes kept, a 500-byte piece would make 16500, over the limit of 16384,
            // so the body stays at 16000 and the call is stopped.
            if (reply.body.size() + p.size() > https_reply_max) {
                too_long = true;
                return false;
            }
            reply.body.append(p);
            data.remove_prefix(p.size());
        }
        return true;
    });
    // An answer that ended before its end (cut off, stalled) is no answer;
    // only one this side stopped for its length counts as one.
    if (!a.answered || (!a.complete && !too_long)) {
        reply.body.clear();
        reply.error = "no connection";
        return reply;
    }
    reply.status = static_cast<std::uint32_t>(a.status);
    // The status and the bytes kept so far stay in the reply; only `error` tells this case from a
    // whole answer.
    if (too_long) reply.error = "answer too long";
    return reply;
}

std::string reply_field_str(std::string_view body, std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    const std::size_t at = body.find(quoted);
    if (at == std::string_view::npos) return {};
    std::size_t i = body.find(':', at + quoted.size());
    if (i == std::string_view::npos) return {};
    ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
    if (i >= body.size() || body[i] != '"') return {};
    std::string out;
    for (++i; i < body.size(); ++i) {
        char c = body[i];
        if (c == '"') return out;
        if (c == '\\') {
            if (++i >= body.size()) return {};
            c = body[i];
            if (c != '/' && c != '"' && c != '\\') return {};
        }
        out += c;
        if (out.size() >= 4096) return {};
    }
    return {};
}

// `ok` stays false and `id` empty. The status is the one the local API will answer with, not
// necessarily the service's own.
UploadResult upload_failure(int status, std::string_view message) {
    UploadResult r;
    r.status = status;
    r.message = std::string(message);
    return r;
}

// A request already running keeps the limits it started with.
void set_service_time_limits_for_tests(int connect, int stall) {
    connect_ms = connect > 0 ? connect : default_connect_ms;
    stall_ms = stall > 0 ? stall : default_stall_ms;
}

}  // namespace qvdiag
