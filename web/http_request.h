#pragma once
// Reading one HTTP/1.1 request of the local server: the request line, header
// lookup, the checks on the head, and the query and path helpers the routes
// use. Everything here works on bytes already received and never blocks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvweb {

// What header_value answers when a header occurs more than once: no real
// value can equal it, so every check that reads the header fails closed.
inline constexpr std::string_view duplicate_marker = "\x1d" "uplicate";

inline constexpr std::size_t max_head_bytes = 16384;
// The longest head served, blank line included: its blank line begins within
// the first max_head_bytes bytes.
inline constexpr std::size_t max_head_end = max_head_bytes + 3;
inline constexpr std::size_t max_request_line = 8192;
inline constexpr std::size_t max_body_bytes = 65536;

// Offset just past the "\r\n\r\n" that ends the head; npos when there is none.
std::size_t head_end(std::string_view buffer);

// Method and target of the first line: "GET" or "POST", one space, a target
// that begins with '/' and holds only bytes 0x21-0x7E, one space, and
// "HTTP/1.1" or "HTTP/1.0" with nothing after it. The line must end within
// the first 8192 bytes.
bool parse_request_line(std::string_view request, std::string& method, std::string& target);

// The value of a header of the head (name compared without regard to case),
// spaces and tabs around it cut; "" when absent; duplicate_marker when the
// header occurs twice. `head` is the request from its first byte; only the
// header block (up to the blank line) is searched.
std::string header_value(std::string_view head, std::string_view name);

// The head checks that come before any guard.
struct HeadCheck {
    int status = 0;              // 0: go on; else answer this status
    std::string_view error_body; // the text/plain body of that answer
    std::string method;
    std::string target;
    std::size_t body_length = 0;
};
// `head` runs from the first byte up to and including the blank line.
HeadCheck check_head(std::string_view head);

// The target split at its first '?'.
struct Target {
    std::string path;
    std::string query;
};
Target split_target(std::string_view target);

// The value of the first '&'-separated entry "name=value" of the query,
// percent-decoded ("%hh" of either case is one byte; '+' stays '+'). "" when
// there is no such entry, or when its value holds a '%' without two hex
// digits after it.
std::string query_param_decoded(std::string_view query, std::string_view name);

// The content type served for a page path by its ending (".html", ".css",
// ".js", ".svg", ".png", case-sensitive, at least one character before it).
std::optional<std::string_view> content_type_for(std::string_view path);

// The name of the embedded resource for a page path: the path without its
// leading '/', '-' and '.' turned into '_', letters upper case. Empty when
// the path is shorter than two bytes, does not begin with '/' or holds a
// further '/'.
std::string resource_name_for(std::string_view path);

}  // namespace qvweb
