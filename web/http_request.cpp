/*
 * Splits the bytes of one request into checked parts without keeping any state between calls.
 * head_end finds where the head stops, and check_head takes that head, validates its request line
 * and works out how many body bytes follow. The target it yields goes through split_target, whose
 * query half suits query_param_decoded and whose path half suits the two page lookups. Header
 * checks rest on header_value, which reports a repeated header as a marker instead of choosing
 * one.
 */
#include "web/http_request.h"

#include "common/bytes/hex.h"

namespace qvweb {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::size_t head_end(std::string_view buffer) {
    const std::size_t at = buffer.find("\r\n\r\n");
    // The 4 is the length of the blank line's bytes: for "GET / HTTP/1.1" followed by them, the
    // match is at 14 and the result is 18.
    return at == std::string_view::npos ? at : at + 4;
}

// Both outputs are written only after every check has passed, so a refused line leaves them
// untouched.
bool parse_request_line(std::string_view request, std::string& method, std::string& target) {
    const std::size_t eol = request.find("\r\n");
    if (eol == std::string_view::npos || eol >= max_request_line) return false;
    const std::string_view line = request.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const std::string_view m = line.substr(0, sp1);
    const std::string_view t = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Takes everything after the second space, so a third space ends up in the version and fails
    // the comparison below. Two spaces in a row give an empty target, which is refused too.
    const std::string_view v = line.substr(sp2 + 1);
    if (m != "GET" && m != "POST") return false;
    if (v != "HTTP/1.1" && v != "HTTP/1.0") return false;
    if (t.empty() || t[0] != '/') return false;
    for (const char c : t) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) return false;
    }
    method.assign(m);
    target.assign(t);
    return true;
}

std::string header_value(std::string_view head, std::string_view name) {
    // The header block ends with the "\r\n" of the last header line.
    const std::size_t blank = head.find("\r\n\r\n");
    // Adding 2 keeps the line end of the last header but cuts off the body, so body text that
    // looks like a header is not found.
    const std::string_view block = blank == std::string_view::npos ? head : head.substr(0, blank + 2);
    std::size_t found = std::string_view::npos;
    // Starting at the first line end skips the request line.
    std::size_t pos = block.find("\r\n");
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 2;
        // The size test keeps the index inside the block. The colon must follow the name directly,
        // so looking up "Host" matches neither "Hostname:" nor "Host :".
        if (block.size() >= start + name.size() + 1 && block[start + name.size()] == ':' &&
            equal_nocase(block.substr(start, name.size()), name)) {
            // The search goes on after the first match just to notice a second one, even when the
            // first value was empty.
            if (found != std::string_view::npos) return std::string(duplicate_marker);
            found = start + name.size() + 1;
        }
        pos = block.find("\r\n", start);
    }
    if (found == std::string_view::npos) return {};
    std::size_t b = found;
    while (b < block.size() && is_blank(block[b])) ++b;
    std::size_t e = block.find("\r\n", b);
    if (e == std::string_view::npos) e = block.size();
    while (e > b && is_blank(block[e - 1])) --e;
    return std::string(block.substr(b, e - b));
}

// The order decides the answer: a POST that has Transfer-Encoding but no Content-Length gets 411,
// not 400. On a refusal, method and target may already be filled, so status must be looked at
// first.
HeadCheck check_head(std::string_view head) {
    HeadCheck r;
    auto refuse = [&](int status, std::string_view body) {
        r.status = status;
        r.error_body = body;
        return r;
    };
    if (!parse_request_line(head, r.method, r.target)) return refuse(400, "bad request");
    const std::string length = header_value(head, "Content-Length");
    if (!length.empty()) {
        // Six digits keep n at 999999 or less, so it cannot overflow. 70000 gets 413, but 1000000
        // already gets 400 here, as does the nine-byte duplicate marker.
        if (length.size() > 6) return refuse(400, "bad request");
        std::size_t n = 0;
        for (const char c : length) {
            if (c < '0' || c > '9') return refuse(400, "bad request");
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (n > max_body_bytes) return refuse(413, "too large");
        r.body_length = n;
    } else if (r.method == "POST") {
        // An empty value counts as absent.
        return refuse(411, "length required");
    }
    // The body is measured by Content-Length alone, so a body framed in another way is refused
    // instead of being cut at the wrong place.
    if (!header_value(head, "Transfer-Encoding").empty()) return refuse(400, "bad request");
    return r;
}

// "/a?b=1?c" gives "/a" and "b=1?c". "/a" and "/a?" both give an empty query, and nothing is
// decoded here.
Target split_target(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), {}};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::string query_param_decoded(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view entry = query.substr(start, end - start);
        const std::size_t eq = entry.find('=');
        // The name is compared undecoded, and an entry without '=' is passed over. The first match
        // ends the search even if its value is empty or malformed.
        if (eq != std::string_view::npos && entry.substr(0, eq) == name) {
            const std::string_view raw = entry.substr(eq + 1);
            std::string out;
            out.reserve(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] != '%') {
                    out.push_back(raw[i]);
                    continue;
                }
                // Two characters must remain after the '%': "%4" fails here, while "%41" goes on
                // to give 4 * 16 + 1 = 65, the letter A.
                if (i + 2 >= raw.size()) return {};
                const int hi = qv::hex_digit_value(raw[i + 1]);
                const int lo = qv::hex_digit_value(raw[i + 2]);
                if (hi < 0 || lo < 0) return {};
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skipping both digits means a decoded '%' is not decoded again: "%2541" becomes
                // "%41".
                i += 2;
            }
            return out;
        }
        if (end == query.size()) break;
        start = end + 1;
    }
    return {};
}

std::optional<std::string_view> content_type_for(std::string_view path) {
    struct Ending {
        std::string_view ending;
        std::string_view type;
    };
    static constexpr Ending endings[] = {
        {".html", "text/html; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    for (const Ending& e : endings)
        if (path.size() > e.ending.size() && path.ends_with(e.ending)) return e.type;
    return std::nullopt;
}

// "/app-main.js" becomes "APP_MAIN_JS". Different paths can share a name, since '-' and '.' both
// turn into '_' and case is lost.
std::string resource_name_for(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string_view::npos) return {};
    std::string name;
    for (const char c : path.substr(1)) {
        if (c == '-' || c == '.')
            name.push_back('_');
        else if (c >= 'a' && c <= 'z')
            name.push_back(static_cast<char>(c - 'a' + 'A'));
        else
            name.push_back(c);
    }
    return name;
}

}  // namespace qvweb
