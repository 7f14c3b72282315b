#pragma once
// The request guards of the local server: the exact Host and Origin
// allow-lists, Sec-Fetch-Site, the API token and the page key that becomes
// an HttpOnly cookie. Secrets are compared in constant time.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvweb {

inline constexpr std::string_view token_marker = "<!--QV_TOKEN-->";

// Equal length and equal bytes; the time depends on the length only.
bool equal_secret(std::string_view a, std::string_view b);

// Host must be exactly "127.0.0.1:<port>" or "localhost:<port>". For an API
// request a non-empty Origin must be "http://127.0.0.1:<port>" or
// "http://localhost:<port>", and a non-empty Sec-Fetch-Site "same-origin" or
// "none".
bool check_origin(std::string_view head, bool is_api, std::uint16_t port);

// The X-QV-Token header equals the token, and the token is not empty.
bool token_ok(std::string_view head, std::string_view api_token);

// One ';'-separated entry of the Cookie header (spaces before it skipped)
// is exactly "<cookie_name>=<page_key>"; false when the key is empty.
bool has_page_cookie(std::string_view head, std::string_view cookie_name, std::string_view page_key);

// The page-key gate for a page that carries the token marker.
struct PageGate {
    enum Kind { serve, redirect, refuse } kind = serve;
    std::string extra_headers;  // for redirect
};
PageGate page_key_gate(std::string_view path, std::string_view query, std::string_view head, bool cookie_mode,
                       std::string_view cookie_name, std::string_view page_key);

// The page a browser without the page cookie gets (403, text/html).
inline constexpr std::string_view no_cookie_page =
    "<!doctype html><meta charset=utf-8><title>Quorvane</title><p style=\"font-family:system-ui;margin:2em\">"
    "Open Quorvane from its icon in the taskbar tray.</p>";

// The page with its first token marker replaced by the token script.
std::string insert_token(std::string_view page, std::string_view api_token);

}  // namespace qvweb
