#include "common/json/json_fields.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>

namespace qv {

namespace {

constexpr std::size_t field_str_cap = 511;

// Where `pattern` first occurs in `text` at or after `from`. A key pattern
// starts with a quote, which JSON text is full of: a plain find would compare
// at every quote. The C library's search skips ahead by pairs of bytes and
// sets up in a few hundred bytes (a Boyer-Moore searcher's table of 256
// words cost more than most searches here).
std::size_t find_pattern(std::string_view text, std::string_view pattern, std::size_t from = 0) {
    if (from > text.size()) return std::string_view::npos;
    if (pattern.empty()) return from;
    if (text.size() - from < pattern.size()) return std::string_view::npos;  // and no null pointer goes on
    const void* at = ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// "name": as searched for by most readers. Built at full length: a long name
// must not be cut short, or the search would match a different member.
std::string key_colon(std::string_view name) {
    std::string p;
    p.reserve(name.size() + 3);
    p.push_back('"');
    p.append(name);
    p.append("\":");
    return p;
}

std::string_view up_to_nul(std::string_view text) {
    std::size_t z = text.find('\0');
    return z == std::string_view::npos ? text : text.substr(0, z);
}

// The value after "name":" with backslashes taking the next byte literally.
std::string read_field_str(std::string_view text, std::string_view name, std::size_t cap,
                           bool keep_trailing_backslash) {
    std::string pattern = key_colon(name);
    pattern.push_back('"');
    std::size_t at = find_pattern(text, pattern);
    if (at == std::string_view::npos) return {};
    std::string out;
    for (std::size_t i = at + pattern.size(); i < text.size() && out.size() < cap; ++i) {
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                if (keep_trailing_backslash) out.push_back(c);
                break;
            }
            c = text[++i];
        }
        out.push_back(c);
    }
    return out;
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Offset after the only occurrence of "name"; npos when it is absent or
// occurs more than once.
std::size_t find_once(std::string_view text, std::string_view name) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern.push_back('"');
    pattern.append(name);
    pattern.push_back('"');
    std::size_t at = find_pattern(text, pattern);
    if (at == std::string_view::npos) return at;
    if (find_pattern(text, pattern, at + 1) != std::string_view::npos) return std::string_view::npos;
    return at + pattern.size();
}

// Spaces, ':' and spaces from i; the offset after them or npos.
std::size_t skip_colon(std::string_view text, std::size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != ':') return std::string_view::npos;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i;
}

}  // namespace

std::string json_field_str(std::string_view text, std::string_view name) {
    return read_field_str(up_to_nul(text), name, field_str_cap, false);
}

std::string json_field_str_full(std::string_view text, std::string_view name) {
    return read_field_str(text, name, std::string::npos, true);
}

std::string json_field_quoted_from(std::string_view text, std::string_view name,
                                   std::size_t offset) {
    if (offset > text.size()) return {};
    std::string pattern = key_colon(name);
    std::size_t at = find_pattern(text, pattern, offset);
    if (at == std::string_view::npos) return {};
    std::size_t i = at + pattern.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '"') return {};
    std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(i + 1, close - i - 1));
}

std::int64_t json_field_int(std::string_view text, std::string_view name) {
    std::string pattern = key_colon(name);
    std::size_t at = find_pattern(text, pattern);
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + pattern.size();
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Accumulate as a negative number so INT64_MIN is reachable; saturate.
    std::int64_t v = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int d = text[i] - '0';
        if (saturated) continue;
        if (v < (INT64_MIN + d) / 10) {
            saturated = true;
            continue;
        }
        v = v * 10 - d;
    }
    if (saturated) return neg ? INT64_MIN : INT64_MAX;
    if (!neg) return v == INT64_MIN ? INT64_MAX : -v;
    return v;
}

double json_field_double(std::string_view text, std::string_view name) {
    std::string pattern = key_colon(name);
    std::size_t at = find_pattern(text, pattern);
    if (at == std::string_view::npos) return -999.0;
    // strtod needs a terminated string: copy the leading whitespace and the
    // run of bytes a number can be made of; strtod itself decides the rest.
    std::size_t i = at + pattern.size();
    std::string num;
    while (i < text.size() && is_c_space(text[i])) num.push_back(text[i++]);
    for (; i < text.size(); ++i) {
        char c = text[i];
        bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '+' || c == '-' || c == '(' || c == ')' || c == '_';
        if (!part) break;
        num.push_back(c);
    }
    return std::strtod(num.c_str(), nullptr);
}

bool json_field_uint_strict(std::string_view text, std::string_view name, std::uint64_t& out) {
    std::size_t i = find_once(text, name);
    if (i == std::string_view::npos) return false;
    i = skip_colon(text, i);
    if (i == std::string_view::npos) return false;
    std::size_t start = i;
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (i - start >= 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    std::size_t n = i - start;
    if (n == 0 || (n > 1 && text[start] == '0')) return false;
    if (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ' ') return false;
    out = v;
    return true;
}

bool json_field_str_strict(std::string_view text, std::string_view name, std::string& out,
                           std::size_t max) {
    std::size_t i = find_once(text, name);
    if (i == std::string_view::npos) return false;
    i = skip_colon(text, i);
    if (i == std::string_view::npos || i >= text.size() || text[i] != '"') return false;
    std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view value = text.substr(i + 1, close - i - 1);
    if (value.size() > max || value.find('\\') != std::string_view::npos) return false;
    out.assign(value);
    return true;
}

bool json_is_type(std::string_view text, std::string_view type) {
    constexpr std::string_view head = "{\"t\":\"";
    return text.size() >= head.size() + type.size() + 1 && text.starts_with(head) &&
           text.substr(head.size(), type.size()) == type && text[head.size() + type.size()] == '"';
}

std::ptrdiff_t json_find_member(std::string_view text, std::string_view key) {
    int depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            if (depth == 1) {
                std::string_view rest = text.substr(i + 1);
                if (rest.size() >= key.size() + 2 && rest.starts_with(key) &&
                    rest[key.size()] == '"' && rest[key.size() + 1] == ':')
                    return static_cast<std::ptrdiff_t>(i + 1 + key.size() + 2);
            }
            // Step over the string.
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    ++i;
                } else if (text[i] == '"') {
                    break;
                }
            }
            ++i;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        ++i;
    }
    return -1;
}

std::string json_member_str(std::string_view text, std::string_view key) {
    std::ptrdiff_t at = json_find_member(text, key);
    if (at < 0) return {};
    std::size_t i = static_cast<std::size_t>(at);
    if (i >= text.size() || text[i] != '"') return {};
    std::string out;
    for (++i; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return out;
        if (c == '\\') {
            if (++i >= text.size()) return {};
            c = text[i];
            if (c != '"' && c != '/' && c != '\\') return {};
        }
        out.push_back(c);
    }
    return {};
}

}  // namespace qv
