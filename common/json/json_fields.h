#pragma once
// Raw-text field readers: find one member of a small JSON text by searching
// for its quoted name, without parsing the rest of the document.
//
// Unless stated otherwise the first occurrence of the pattern anywhere in the
// text counts, at any nesting depth and even inside a string value. Text this
// program escapes cannot forge a pattern, because '"' always gets a backslash.
// No reader raises an error: absence is reported by the return value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// After "name":" (no whitespace anywhere in it): the bytes up to the next
// unescaped '"' or the end, at most 511 bytes; a backslash makes the next byte
// literal. The text counts only up to its first zero byte. "" when absent.
std::string json_field_str(std::string_view text, std::string_view name);
// As json_field_str without the cap and over the whole text; a backslash as
// the very last byte stays.
std::string json_field_str_full(std::string_view text, std::string_view name);

// After the first "name": at or after offset: spaces, then the bytes between
// the next two '"' as they are (an escaped quote ends the value early). ""
// when absent or unterminated.
std::string json_field_quoted_from(std::string_view text, std::string_view name,
                                   std::size_t offset = 0);

// What follows "name": read like atoll (leading whitespace, optional sign,
// digits, saturating); 0 when there is no digit, -1 when absent.
std::int64_t json_field_int(std::string_view text, std::string_view name);
// What follows "name": read like atof; -999.0 when absent.
double json_field_double(std::string_view text, std::string_view name);

// "name" must occur exactly once in the whole text, followed by spaces, ':',
// spaces and 1 to 10 digits without a leading zero (a lone 0 is fine) ending
// at ',', '}', a space or the end. On success stores the number.
bool json_field_uint_strict(std::string_view text, std::string_view name, std::uint64_t& out);
// "name" exactly once, then spaces, ':', spaces and a quoted value of at most
// max bytes without any backslash. On success stores the value as it is.
bool json_field_str_strict(std::string_view text, std::string_view name, std::string& out,
                           std::size_t max);

// The text begins with {"t":"<type>".
bool json_is_type(std::string_view text, std::string_view type);

// Offset just after the colon of "key": where the key is a member of the
// outermost object (deeper levels are never matched); -1 when absent.
std::ptrdiff_t json_find_member(std::string_view text, std::string_view key);
// The string value of that member: it must start right at the offset; only
// the escapes \" \/ \\ are accepted. "" on any failure.
std::string json_member_str(std::string_view text, std::string_view key);

}  // namespace qv
