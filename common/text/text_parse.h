#pragma once
// Small text predicates and parsers whose edge behaviour callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// "1", "on", "yes" or "true", ASCII letters folded, no trimming; null is false.
bool is_truthy_text(const char* text);

// Equal lengths and equal bytes after folding ASCII A-Z to a-z.
bool equals_nocase(std::string_view a, std::string_view b);

// A plain program file name: 5..64 bytes of [A-Za-z0-9 ()+-._], not starting
// with '.' or space, ending in ".exe" in any case. Such names are safe to
// quote into a command line.
bool is_exe_name(std::string_view text);

// The number with one decimal ("%.1f").
std::string format_1dp(double x);

// One character 0-8 after trimming space, tab, CR and LF at both ends gives
// its value; anything else gives -1.
int parse_digit_0_8(const char* text, std::size_t length);
int parse_digit_0_8(std::string_view text);

// Reads an unsigned 64-bit decimal at the start of view (no sign, no leading
// zero unless exactly "0", no overflow) followed at once by separator. On
// success stores it, moves view past both and answers true; otherwise the
// view is unchanged.
bool take_uint_then(std::string_view& view, std::uint64_t& out, std::string_view separator);

// Compares "major.minor.patch" versions: -1, 0 or 1. A side that is null, not
// exactly three numbers, has a negative part or a part beyond int counts as 0.0.0.
int compare_versions(const char* a, const char* b);

// The part of a path after its last backslash (forward slashes are not
// separators); the whole path when it has none.
std::u16string path_leaf(std::u16string_view path);
std::string path_leaf(std::string_view path);

}  // namespace qv
