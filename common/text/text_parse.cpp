/*
 * Parses and compares short texts byte by byte, with ASCII-only rules that do not depend on the
 * locale. The parsers report bad input through their return value or a fixed fallback instead of
 * throwing. Version comparison runs in two stages: each side is first read into three numbers,
 * with any failure giving all zeros, and then the numbers are compared from the left.
 */
#include "common/text/text_parse.h"

#include <climits>
#include <cstdio>

namespace qv {
namespace {

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads what "%d" reads (leading white space, optional sign, digits) at s[i];
// unlike "%d" a value outside int is refused rather than undefined.
bool scan_int(const char* s, std::size_t& i, long long& value) {
    while (is_c_space(s[i])) ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    if (!is_digit(s[i])) return false;
    long long v = 0;
    for (; is_digit(s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        // Stops long before long long could overflow. The one extra value, 2147483648, is let
        // through because it is valid after a minus sign; the range check below refuses it without
        // one.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = v;
    return true;
}

// Parts start at zero, so a default-built value is the 0.0.0 fallback.
struct Version {
    long long part[3] = {0, 0, 0};
};

// Exactly "%d.%d.%d" with nothing after it and no negative part, else 0.0.0.
Version read_version(const char* s) {
    Version v;
    if (s == nullptr) return v;
    // Parts are collected apart from v, so a failure halfway returns 0.0.0 and not a half-read
    // version.
    Version got;
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (s[i] != '.') return v;
            ++i;
        }
        // White space and a plus sign are accepted before each number, so "1. 2.+3" reads as
        // 1.2.3.
        if (!scan_int(s, i, got.part[k])) return v;
    }
    if (s[i] != '\0') return v;
    for (long long p : got.part) {
        if (p < 0) return v;
    }
    return got;
}

}  // namespace

bool is_truthy_text(const char* text) {
    if (text == nullptr) return false;
    std::string folded;
    for (const char* p = text; *p != '\0'; ++p) {
        folded.push_back(fold(*p));
        // The longest accepted word has 4 letters, so a fifth character settles the answer without
        // reading on.
        if (folded.size() > 4) return false;
    }
    return folded == "1" || folded == "on" || folded == "yes" || folded == "true";
}

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool is_exe_name(std::string_view text) {
    // Five bytes is one character plus ".exe"; this minimum also keeps the substr below in range.
    if (text.size() < 5 || text.size() > 64) return false;
    if (text.front() == '.' || text.front() == ' ') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == ' ' ||
                        c == '(' || c == ')' || c == '+' || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return equals_nocase(text.substr(text.size() - 4), ".exe");
}

std::string format_1dp(double x) {
    // The largest double has 309 digits before the point, so with sign and decimal it still fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

int parse_digit_0_8(const char* text, std::size_t length) {
    if (text == nullptr) return -1;
    return parse_digit_0_8(std::string_view(text, length));
}

int parse_digit_0_8(std::string_view text) {
    auto trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && trim(text.front())) text.remove_prefix(1);
    while (!text.empty() && trim(text.back())) text.remove_suffix(1);
    if (text.size() != 1 || text[0] < '0' || text[0] > '8') return -1;
    return text[0] - '0';
}

bool take_uint_then(std::string_view& view, std::uint64_t& out, std::string_view separator) {
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < view.size() && is_digit(view[i])) {
        const std::uint64_t d = static_cast<std::uint64_t>(view[i] - '0');
        // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++i;
    }
    if (i == 0) return false;
    if (view[0] == '0' && i > 1) return false;
    // A text that ends before the whole separator fails here too; out and view are touched only
    // after this last check.
    if (view.substr(i, separator.size()) != separator) return false;
    out = v;
    view.remove_prefix(i + separator.size());
    return true;
}

// Parts compare as numbers, so 1.10.0 is above 1.9.0, and two unreadable versions compare equal.
int compare_versions(const char* a, const char* b) {
    const Version va = read_version(a);
    const Version vb = read_version(b);
    for (int k = 0; k < 3; ++k) {
        if (va.part[k] != vb.part[k]) return va.part[k] < vb.part[k] ? -1 : 1;
    }
    return 0;
}

std::u16string path_leaf(std::u16string_view path) {
    // A path ending in a backslash gives an empty leaf.
    const std::size_t slash = path.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::string path_leaf(std::string_view path) {
    const std::size_t slash = path.rfind('\\');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace qv
