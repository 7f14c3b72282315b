/*
 * Holds JSON as a tree of values, edits it, writes it as compact text and parses text back into
 * it. In an object, keys[i] names items[i], so both vectors must change together; an array uses
 * items alone. Numbers and true or false stay as text, which keeps their spelling and precision.
 * Parsing descends from value into container and back, and any syntax error throws JsonError
 * through all levels; the json_parse variants at the end differ in which failures they turn into a
 * null value.
 */
#include "common/json/json.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/caught.h"


namespace qv {

JsonError::JsonError() : std::runtime_error("Invalid JSON") {}

// Never returns, so the parser calls it without any handling after it.
void json_fail() { throw JsonError(); }

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      text(std::move(other.text)),
      items(std::move(other.items)),
      keys(std::move(other.keys)) {
    // The source becomes a proper null value. A moved-from vector or string need not be empty by
    // itself, and an old kind would no longer fit its content.
    other.kind = JsonKind::null;
    other.text.clear();
    other.items.clear();
    other.keys.clear();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        kind = other.kind;
        text = std::move(other.text);
        items = std::move(other.items);
        keys = std::move(other.keys);
        other.kind = JsonKind::null;
        other.text.clear();
        other.items.clear();
        other.keys.clear();
    }
    return *this;
}

namespace {

// Lets get return a reference even when nothing was found. It lives until the process ends and is
// shared, so it must stay constant.
const JsonValue& shared_null() {
    static const JsonValue null_value;
    return null_value;
}

// A code point (at most 0x10FFFF, never a surrogate here) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Room for one more element, growing by doubling: reserving exactly one more
// moved every member on every set.
template <typename V>
void grow_for_one(V& v) {
    // Capacity goes from 0 to 4, 8, 16 and so on.
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(4, v.capacity() * 2));
}

// Index of key among keys, or keys.size().
std::size_t find_key(const std::vector<std::string>& keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return keys.size();
}

}  // namespace

JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
    // A fresh null value turns into an object on first use, so callers can build a tree without
    // json_object.
    if (kind == JsonKind::null) kind = JsonKind::object;
    if (kind != JsonKind::object) throw std::logic_error("JsonValue::set on a non-object");
    std::size_t i = find_key(keys, key);
    if (i < keys.size()) {
        // A replaced member keeps its place in the order of output.
        items[i] = std::move(value);
        return items[i];
    }
    // Everything that can fail comes first, so keys and items keep the same
    // length whatever throws.
    std::string name(key);
    grow_for_one(keys);
    grow_for_one(items);
    // Both vectors have room now and the moves do not throw, so neither line can fail and leave a
    // key without its item. References returned by earlier calls may have become invalid through
    // the growth above.
    keys.push_back(std::move(name));
    items.push_back(std::move(value));
    return items.back();
}

JsonValue& JsonValue::push(JsonValue value) {
    // As in set, a null value takes on the needed kind.
    if (kind == JsonKind::null) kind = JsonKind::array;
    if (kind != JsonKind::array) throw std::logic_error("JsonValue::push on a non-array");
    items.push_back(std::move(value));
    return items.back();
}

bool JsonValue::erase(std::string_view key) {
    if (kind != JsonKind::object) return false;
    std::size_t i = find_key(keys, key);
    if (i == keys.size()) return false;
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    // The same index goes from both vectors, which keeps the pairs aligned and the remaining order
    // unchanged.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

const JsonValue& JsonValue::get(std::string_view key) const {
    // A non-object answers null instead of failing, so lookups can be chained: get("a").get("b")
    // is null when "a" is missing. A member holding null looks the same; has tells them apart.
    if (kind != JsonKind::object) return shared_null();
    std::size_t i = find_key(keys, key);
    return i < keys.size() ? items[i] : shared_null();
}

bool JsonValue::has(std::string_view key) const {
    return kind == JsonKind::object && find_key(keys, key) < keys.size();
}

std::string JsonValue::str() const { return kind == JsonKind::string ? text : std::string(); }

bool JsonValue::truthy() const {
    switch (kind) {
    case JsonKind::literal:
        return text == "true";
    case JsonKind::number:
        for (char c : text) {
            // The exponent cannot make zero anything else, so its digits are not looked at: 0.0e5
            // is false, while -0.5 is true because of the 5.
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') return true;
        }
        return false;
    case JsonKind::string:
        return !text.empty();
    case JsonKind::array:
    case JsonKind::object:
        // An empty array or object counts as false, unlike in JavaScript.
        return !items.empty();
    case JsonKind::null:
        break;
    }
    return false;
}

bool JsonValue::to_uint(std::uint64_t& out) const {
    if (kind != JsonKind::number || text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;  // also refuses '.', 'e', 'E' and signs
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, as the product itself could wrap. With v at
        // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; a 6
        // is refused. `out` stays unchanged on refusal.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

void json_append_quoted(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Plain bytes are only counted here and copied later as one run. Bytes from 0x80 up pass
        // unchanged, so UTF-8 text is not escaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(esc, 6);
        } else {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void JsonValue::write(std::string& out) const {
    switch (kind) {
    case JsonKind::null:
        out += "null";
        return;
    case JsonKind::literal:
    case JsonKind::number:
        // Written as it stands, so a parsed 1.50 comes out as 1.50 again.
        out += text;
        return;
    case JsonKind::string:
        json_append_quoted(out, text);
        return;
    case JsonKind::array:
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            items[i].write(out);
        }
        out.push_back(']');
        return;
    case JsonKind::object:
        out.push_back('{');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            // An item without a key gets an empty one, which avoids reading past the end of
            // `keys`.
            json_append_quoted(out, i < keys.size() ? std::string_view(keys[i]) : std::string_view());
            out.push_back(':');
            items[i].write(out);
        }
        out.push_back('}');
        return;
    }
}

std::string JsonValue::dump() const {
    std::string out;
    write(out);
    return out;
}

JsonValue json_string(std::string text) {
    JsonValue v;
    v.kind = JsonKind::string;
    v.text = std::move(text);
    return v;
}

// The text is not checked and goes into the output unquoted, so the caller must pass a valid JSON
// number.
JsonValue json_number(std::string text) {
    JsonValue v;
    v.kind = JsonKind::number;
    v.text = std::move(text);
    return v;
}

JsonValue json_uint(std::uint64_t n) { return json_number(std::to_string(n)); }

JsonValue json_bool(bool b) {
    JsonValue v;
    // Null has a kind of its own, so a literal is either "true" or "false".
    v.kind = JsonKind::literal;
    v.text = b ? "true" : "false";
    return v;
}

JsonValue json_object() {
    JsonValue v;
    v.kind = JsonKind::object;
    return v;
}

JsonValue json_array() {
    JsonValue v;
    v.kind = JsonKind::array;
    return v;
}

// ---- parser ----

void JsonParser::skip_ws() {
    while (pos_ < n_) {
        char c = p_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
        ++pos_;
    }
}

void JsonParser::expect(char c) {
    if (pos_ >= n_ || p_[pos_] != c) json_fail();
    ++pos_;
}

std::uint32_t JsonParser::hex4() {
    // Written as a difference, since pos_ never passes n_ and the subtraction cannot wrap. The
    // four digits can then be read without further checks.
    if (n_ - pos_ < 4) json_fail();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p_[pos_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else json_fail();
        v = v << 4 | d;
    }
    return v;
}

std::string JsonParser::string() {
    expect('"');
    std::string out;
    for (;;) {
        // Copy the plain run up to the next quote, backslash or control byte.
        std::size_t start = pos_;
        while (pos_ < n_) {
            unsigned char c = static_cast<unsigned char>(p_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        // The run is copied before the end is tested; an unclosed string fails right after, so the
        // partial text is never returned.
        out.append(p_ + start, pos_ - start);
        if (pos_ >= n_) json_fail();
        unsigned char c = static_cast<unsigned char>(p_[pos_++]);
        if (c == '"') return out;
        // Raw control bytes are not allowed inside a string; they must come as escapes.
        if (c < 0x20) json_fail();
        // A backslash escape.
        if (pos_ >= n_) json_fail();
        char e = p_[pos_++];
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp = hex4();
            // A low surrogate with no high one before it is no character, and append_utf8 relies
            // on never getting one.
            if (cp >= 0xDC00 && cp <= 0xDFFF) json_fail();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (n_ - pos_ < 2 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') json_fail();
                pos_ += 2;
                std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) json_fail();
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            json_fail();
        }
    }
}

void JsonParser::number(JsonValue& v) {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9'; };
    if (pos_ < n_ && p_[pos_] == '-') ++pos_;
    if (!digit()) json_fail();
    // A leading zero ends the whole part, so for 01 the 1 stays unread and the caller fails on it.
    // Reading p_[pos_] is in bounds because digit() was true just before.
    if (p_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < n_ && p_[pos_] == '.') {
        ++pos_;
        if (!digit()) json_fail();
        while (digit()) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
        if (!digit()) json_fail();
        while (digit()) ++pos_;
    }
    v.kind = JsonKind::number;
    // Only the form is checked and no value is computed, so numbers of any size or precision are
    // accepted.
    v.text.assign(p_ + start, pos_ - start);
}

void JsonParser::container(JsonValue& v, char close, int depth) {
    bool is_object = close == '}';
    v.kind = is_object ? JsonKind::object : JsonKind::array;
    ++pos_;  // the opening bracket
    skip_ws();
    if (pos_ < n_ && p_[pos_] == close) {
        ++pos_;
        return;
    }
    for (;;) {
        skip_ws();
        if (is_object) {
            // Also refuses a comma before the closing brace. In an array the same slip fails
            // inside value, where the bracket is no start of a number.
            if (pos_ >= n_ || p_[pos_] != '"') json_fail();
            std::string key = string();
            skip_ws();
            expect(':');
            if (reject_dup_ && find_key(v.keys, key) < v.keys.size()) json_fail();
            v.keys.push_back(std::move(key));
        }
        v.items.push_back(value(depth + 1));
        skip_ws();
        if (pos_ < n_ && p_[pos_] == ',') {
            ++pos_;
            continue;
        }
        expect(close);
        return;
    }
}

JsonValue JsonParser::value(int depth) {
    // Limits the recursion, so deeply nested text ends in an error before it can use up the stack.
    if (depth > max_depth) json_fail();
    skip_ws();
    if (pos_ >= n_) json_fail();
    JsonValue v;
    char c = p_[pos_];
    if (c == '"') {
        v.kind = JsonKind::string;
        v.text = string();
        return v;
    }
    if (c == '[' || c == '{') {
        container(v, c == '[' ? ']' : '}', depth);
        return v;
    }
    std::string_view rest(p_ + pos_, n_ - pos_);
    if (rest.starts_with("null")) {
        // A fresh value is already null. Letters right after the word, as in nullx, are left for
        // the caller, which finds no comma, bracket or end there.
        pos_ += 4;
        return v;
    }
    for (const char* lit : {"false", "true"}) {
        if (rest.starts_with(lit)) {
            v.kind = JsonKind::literal;
            v.text = lit;
            pos_ += std::strlen(lit);
            return v;
        }
    }
    // Whatever matched nothing above must be a number; any other character fails at its first
    // digit check.
    number(v);
    return v;
}

JsonValue json_parse(std::string_view text) {
    JsonParser parser(text);
    JsonValue v = parser.value(0);
    parser.skip_ws();
    // One value must fill the text, apart from whitespace around it.
    if (!parser.at_end()) json_fail();
    return v;
}

JsonValue json_parse_or_null(std::string_view text) {
    try {
        return json_parse(text);
    } catch (const JsonError&) {
        return JsonValue();
    }
}

JsonValue json_try_parse(std::string_view text, bool* is_object) {
    // Set first, so every failure below leaves it false.
    if (is_object) *is_object = false;
    try {
        JsonValue v = json_parse(text);
        if (is_object) *is_object = v.is_object();
        return v;
    } catch (const JsonError&) {
        return JsonValue();
    } catch (...) {
        // Anything other than bad syntax is logged, since the null returned would otherwise hide
        // it.
        qv::log_caught("json");
        return JsonValue();
    }
}

JsonValue json_parse_object(std::string_view text, std::size_t limit) {
    // Tested before parsing, so an oversized text costs no work; exactly `limit` bytes are still
    // accepted.
    if (text.size() > limit) return JsonValue();
    JsonValue v = json_parse_or_null(text);
    if (!v.is_object()) return JsonValue();
    return v;
}

}  // namespace qv
