/*
 * Turns the bodies and queries of the edit routes into an EditArgs, or refuses them whole. A body
 * is parsed as JSON, each member name is looked up in the caller's allowed list, and its value
 * goes through the one rule kept for that name; the required names are checked last. Queries are
 * split by hand and nothing is decoded. A failure returns a fresh EditArgs with ok false, so
 * values read before the bad one never reach the caller.
 */
#include "remote/edit_args.h"

#include <array>

#include "common/bytes/hex.h"
#include "common/json/json.h"

namespace qvedplay {
namespace {

constexpr std::uint64_t max_item = 999999999999ULL;

// Compares whole comma-separated entries, so a name that is only part of an entry does not match.
// For "sid,op" and "op", the first pass compares "sid", drops four bytes, and the second compares
// "op".
bool in_list(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool token_member(const qv::JsonValue& v, std::string& out) {
    if (!v.is_string() || !is_edit_token(v.text)) return false;
    out = v.text;
    return true;
}

bool hex16_member(const qv::JsonValue& v, std::string& out) {
    if (!v.is_string() || !qv::is_hex_of_len(v.text, 16)) return false;
    out = v.text;
    return true;
}

// The text true gives true; every other literal is stored as false.
bool bool_member(const qv::JsonValue& v, bool& out) {
    if (!v.is_literal()) return false;
    out = v.text == "true";
    return true;
}

// An optional '-' and 1 to 3 digits, -100..20.
bool db_member(const qv::JsonValue& v, std::int32_t& out) {
    if (!v.is_number()) return false;
    std::string_view t = v.text;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    // Three digits are enough for the range and keep n far from overflow. "-100" loses its sign,
    // gives 100 and becomes -100; "1.5" and "1e1" fail at the first non-digit.
    if (t.empty() || t.size() > 3) return false;
    int n = 0;
    for (char c : t) {
        if (!is_digit(c)) return false;
        n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    if (n < -100 || n > 20) return false;
    out = n;
    return true;
}

// A new member needs a line here as well as a place in a route's allowed list, because an unknown
// name fails the whole body.
bool member(std::string_view name, const qv::JsonValue& v, EditArgs& a) {
    if (name == "sid") return hex16_member(v, a.sid);
    if (name == "req") return hex16_member(v, a.req);
    if (name == "scene") return token_member(v, a.scene);
    if (name == "base_rev") return token_member(v, a.base_rev);
    if (name == "ck") return token_member(v, a.ck);
    if (name == "ctx") return token_member(v, a.ctx);
    if (name == "program") return token_member(v, a.program);
    if (name == "source") return v.is_string() && v.text.size() == 36 && token_member(v, a.source);
    if (name == "how") {
        if (!v.is_string() || v.text != "keep") return false;
        a.how = v.text;
        return true;
    }
    if (name == "op") {
        if (!v.is_object()) return false;
        // The object is written out again from its parsed form, so the caller gets the parser's
        // rendering and not the page's own spacing.
        a.op = v.dump();
        return true;
    }
    if (name == "item") {
        std::uint64_t n = 0;
        if (!v.is_number() || !v.to_uint(n) || n > max_item) return false;
        a.item = n;
        return true;
    }
    if (name == "db") return db_member(v, a.db);
    if (name == "muted") return bool_member(v, a.muted);
    if (name == "on") return bool_member(v, a.on);
    return false;
}

bool query_value_char(char c) {
    return c == '-' || c == '.' || is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// With control bytes, quotes and backslashes refused, a token can stand inside a JSON string
// without escaping.
bool is_edit_token(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

EditArgs parse_edit_args(std::string_view body, std::string_view allowed, std::string_view required) {
    EditArgs a;
    bool is_object = false;
    const qv::JsonValue v = qv::json_try_parse(body.empty() ? std::string_view("{}") : body, &is_object);
    if (!is_object) return a;
    for (std::size_t i = 0; i < v.keys.size(); ++i)
        if (!in_list(allowed, v.keys[i]) || !member(v.keys[i], v.items[i], a)) return EditArgs{};
    std::string_view list = required;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Only presence matters here, since the loop above has already checked each value. An
        // empty list asks for nothing, so {} then passes.
        if (!v.has(list.substr(0, comma))) return EditArgs{};
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    a.ok = true;
    return a;
}

EditArgs parse_edit_query(std::string_view query, bool need_sid_scene) {
    EditArgs a;
    bool have_sid = false, have_scene = false;
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) return EditArgs{};
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        // No '%' or '+' gets through, so a value means exactly what its bytes say. Every byte let
        // in here also satisfies is_edit_token, which is why scene needs only a length check
        // below.
        for (char c : value)
            if (!query_value_char(c)) return EditArgs{};
        if (name == "sid") {
            // A repeated sid or scene is refused, so neither copy can win over the other.
            if (have_sid || !qv::is_hex_of_len(value, 16)) return EditArgs{};
            have_sid = true;
            a.sid = value;
        } else if (name == "scene") {
            if (have_scene || value.empty() || value.size() > 64) return EditArgs{};
            have_scene = true;
            a.scene = value;
        } else {
            return EditArgs{};
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
        if (rest.empty()) return EditArgs{};  // a trailing '&' leaves an empty piece
    }
    if (need_sid_scene && !(have_sid && have_scene)) return EditArgs{};
    a.ok = true;
    return a;
}

bool parse_meters_query(std::string_view q, std::string& meta, int& from) {
    // The fixed parts take 5 + 16 + 6 = 27 bytes, leaving one or two digits. The size test must
    // come first, because substr throws when its start lies past the end.
    if ((q.size() != 28 && q.size() != 29) || q.substr(0, 5) != "meta=" || !qv::is_hex_of_len(q.substr(5, 16), 16) ||
        q.substr(21, 6) != "&from=")
        return false;
    const std::string_view digits = q.substr(27);
    // "0" and "64" pass, while "07" is refused for its leading zero and "65" by the range test
    // below. meta and from stay untouched on failure.
    if (!is_digit(digits[0]) || (digits.size() == 2 && (!is_digit(digits[1]) || digits[0] == '0'))) return false;
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (n > 64) return false;
    meta = q.substr(5, 16);
    from = n;
    return true;
}

}  // namespace qvedplay
