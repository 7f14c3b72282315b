/*
 * Reads JSON piecemeal, each call taking one token at the position and returning whether it was
 * there. JsonPull works between two pointers and hands out views into the buffer, so it takes only
 * strings without escapes; JsonCursor works by index and decodes a string into a copy. A failed
 * read may have passed whitespace but consumes nothing of the token, so another reader can be
 * tried at the same place.
 */
#include "common/json/json_pull.h"

#include "common/bytes/hex.h"
#include "common/text/text.h"

namespace qv {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with(const char* p, const char* end, std::string_view word) {
    // The length is compared first so that no byte at or past end is read.
    return static_cast<std::size_t>(end - p) >= word.size() && std::string_view(p, word.size()) == word;
}

}  // namespace

const char* JsonPull::skip_ws() {
    while (pos < end && is_ws(*pos)) ++pos;
    return pos;
}

bool JsonPull::expect(char c) {
    skip_ws();
    if (pos < end && *pos == c) {
        ++pos;
        return true;
    }
    return false;
}

bool JsonPull::plain_string(std::string_view& out) {
    skip_ws();
    if (pos >= end || *pos != '"') return false;
    const char* p = pos + 1;
    const char* start = p;
    while (p < end && *p != '"') {
        if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
        ++p;
    }
    if (p >= end) return false;
    // The view points into the buffer and is valid only as long as that is.
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    pos = p + 1;
    return true;
}

bool JsonPull::scalar_truthy(bool& truthy) {
    skip_ws();
    if (starts_with(pos, end, "true")) {
        pos += 4;
        truthy = true;
        return true;
    }
    for (std::string_view word : {std::string_view("false"), std::string_view("null")}) {
        if (starts_with(pos, end, word)) {
            pos += word.size();
            truthy = false;
            return true;
        }
    }
    const char* p = pos;
    if (p < end && *p == '-') ++p;
    // Stays false while only zeros are seen: 0.00 is not truthy, -0.50 is.
    bool nonzero = false;
    while (p < end) {
        char c = *p;
        if (c >= '1' && c <= '9') nonzero = true;
        else if (!(c == '0' || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) break;
        ++p;
    }
    if (p == pos) return false;
    pos = p;
    truthy = nonzero;
    return true;
}

// An array or object gives false, since its bracket starts no scalar; so does a string holding an
// escape.
bool JsonPull::skip_scalar() {
    skip_ws();
    if (pos < end && *pos == '"') {
        std::string_view ignored;
        return plain_string(ignored);
    }
    bool ignored = false;
    return scalar_truthy(ignored);
}

void JsonCursor::skip_ws() {
    while (pos < text.size() && is_ws(text[pos])) ++pos;
}

bool JsonCursor::string(std::string& out) {
    std::size_t i = pos;
    if (i >= text.size() || text[i] != '"') return false;
    std::string value;
    for (++i; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out = std::move(value);
            pos = i + 1;
            return true;
        }
        if (c < 0x20 || c == 0x7F) return false;
        if (c != '\\') {
            value.push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= text.size()) return false;
        char e = text[i];
        if (e == '"' || e == '/' || e == '\\') {
            value.push_back(e);
            continue;
        }
        // i stands on the u, so five bytes are needed: the u and its four digits.
        if (e != 'u' || text.size() - i < 5) return false;
        char16_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
            int d = hex_digit_value(text[i + static_cast<std::size_t>(k)]);
            if (d < 0) return false;
            cp = static_cast<char16_t>(cp << 4 | d);
        }
        i += 4;
        // Escaped control characters are refused like raw ones. Each escape is converted alone as
        // one UTF-16 unit, so surrogates are refused even when they form a pair.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        value += to_utf8(std::u16string_view(&cp, 1));
    }
    return false;
}

}  // namespace qv
