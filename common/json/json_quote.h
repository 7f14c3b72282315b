#pragma once
// Quoting and escaping for JSON built by string concatenation, and two small
// readers of form-encoded query text.
//
// Every function puts a backslash before '"' and '\'; they differ only in
// what happens to bytes below 0x20. All other bytes ('/', 0x7F, 0x80 and up)
// are copied: UTF-8 is neither checked nor re-encoded.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// "..." with control bytes as \u00xx (lower-case hex); exactly what
// json_append_quoted appends.
std::string json_quote(std::string_view text);
// No surrounding quotes; control bytes as \u00xx.
std::string json_escape(std::string_view text);
// No surrounding quotes; control bytes kept as they are.
std::string json_escape_min(std::string_view text);
// No surrounding quotes; control bytes dropped.
std::string json_escape_drop_ctl(std::string_view text);
// No surrounding quotes; each control byte becomes a space.
std::string json_escape_ctl_space(std::string_view text);

// Sets status_out and returns {"error":<message quoted>}.
std::string json_error_reply(int& status_out, int status, std::string_view message);

// The rest of the first '&'-separated segment that begins with name=, with
// no decoding at all; "" when none does. A leading '?' belongs to the first
// segment.
std::string query_param(std::string_view text, std::string_view name);
// What follows name= at the start of the text or right after '&' or '?',
// read like strtoull in base 10; 0 when absent.
std::uint64_t query_param_uint(std::string_view text, std::string_view name);

}  // namespace qv
