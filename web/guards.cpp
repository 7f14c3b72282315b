/*
 * Decides from the raw request head whether a request may reach the API or a page. Each header is
 * read through header_value, so a repeated one yields the duplicate marker and fails its
 * comparison. A page opened with the key in its query is redirected to the same path without it
 * and gets a cookie, which admits later loads. insert_token then hands the page the API token that
 * token_ok expects back in a header.
 */
#include "web/guards.h"

#include "web/http_request.h"

namespace qvweb {

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR and no early exit; volatile keeps the compiler from ending
    // the loop at the first mismatch.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool check_origin(std::string_view head, bool is_api, std::uint16_t port) {
    const std::string p = std::to_string(port);
    const std::string host = header_value(head, "Host");
    // A foreign host name that resolves to this machine still arrives with its own name in Host,
    // so it is refused here, for pages as well as for the API.
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (!is_api) return true;
    const std::string origin = header_value(head, "Origin");
    if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    const std::string site = header_value(head, "Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return false;
    return true;
}

bool token_ok(std::string_view head, std::string_view api_token) {
    // Without this test a missing header, read as "", would equal an empty token and pass.
    if (api_token.empty()) return false;
    return equal_secret(header_value(head, "X-QV-Token"), api_token);
}

bool has_page_cookie(std::string_view head, std::string_view cookie_name, std::string_view page_key) {
    if (page_key.empty()) return false;
    const std::string cookie = header_value(head, "Cookie");
    const std::string wanted = std::string(cookie_name) + "=" + std::string(page_key);
    bool found = false;
    std::size_t start = 0;
    while (start <= cookie.size()) {
        std::size_t end = cookie.find(';', start);
        if (end == std::string::npos) end = cookie.size();
        std::size_t b = start;
        while (b < end && cookie[b] == ' ') ++b;
        // Every entry is compared, so the time does not tell which one matched.
        if (equal_secret(std::string_view(cookie).substr(b, end - b), wanted)) found = true;
        if (end == cookie.size()) break;
        start = end + 1;
    }
    return found;
}

namespace {

// The rest of the query is copied into the Location header, so one character outside this set
// makes the caller drop the whole rest.
bool rest_is_plain(std::string_view rest) {
    static constexpr std::string_view allowed = "%._~&=+-!*'()";
    for (const char c : rest) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && allowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

// The key in the query is tried before the cookie. With key abc, "k=abc&tab=2" redirects to the
// path with "?tab=2", while "tab=2&k=abc" is not recognised and needs the cookie. With cookie_mode
// on and an empty key, the answer is refuse.
PageGate page_key_gate(std::string_view path, std::string_view query, std::string_view head, bool cookie_mode,
                       std::string_view cookie_name, std::string_view page_key) {
    PageGate gate;
    if (!cookie_mode) return gate;
    if (!page_key.empty()) {
        const std::string with_key = "k=" + std::string(page_key);
        const bool exact = query.size() == with_key.size() && equal_secret(query, with_key);
        // The length test comes first so that the index stays inside the query. Requiring '&'
        // there keeps "k=abcd" from matching key abc.
        const bool first = query.size() > with_key.size() && query[with_key.size()] == '&' &&
                           equal_secret(query.substr(0, with_key.size()), with_key);
        if (exact || first) {
            std::string_view rest = exact ? std::string_view() : query.substr(with_key.size() + 1);
            if (!rest_is_plain(rest)) rest = {};
            gate.kind = PageGate::redirect;
            gate.extra_headers = "Location: " + std::string(path);
            if (!rest.empty()) gate.extra_headers += "?" + std::string(rest);
            gate.extra_headers += "\r\nSet-Cookie: " + std::string(cookie_name) + "=" + std::string(page_key) +
                                  "; Path=/; HttpOnly; SameSite=Lax\r\nReferrer-Policy: no-referrer\r\n";
            return gate;
        }
    }
    if (has_page_cookie(head, cookie_name, page_key)) return gate;
    gate.kind = PageGate::refuse;
    return gate;
}

std::string insert_token(std::string_view page, std::string_view api_token) {
    std::string out(page);
    const std::size_t at = out.find(token_marker);
    // The token goes between single quotes unescaped, so it must hold no quote, backslash or line
    // break. A page without the marker is returned unchanged.
    if (at != std::string::npos)
        out.replace(at, token_marker.size(), "<script>window.QV_TOKEN='" + std::string(api_token) + "'</script>");
    return out;
}

}  // namespace qvweb
