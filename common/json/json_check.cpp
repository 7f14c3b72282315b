/*
 * Walks JSON text by recursive descent and reports whether it is acceptable, without building a
 * tree. One Checker runs over the text: value() picks the kind from the first bytes, container()
 * calls back into value() for its elements, and all of them advance one shared position. Numbers,
 * and keys the quick scan cannot take, go to a JsonParser started at that position, whose
 * JsonError becomes false. After a false the position is not restored, so a Checker serves for one
 * text.
 */
#include "common/json/json_check.h"

#include <cstdint>

namespace qv {
namespace {

class Checker {
public:
    explicit Checker(std::string_view text) : p_(text.data()), n_(text.size()) {}

    // One value at `depth`; its kind in `kind`, an object's keys in `keys` when given.
    bool value(int depth, JsonKind& kind, std::vector<std::string>* keys) {
        // The outermost value has depth 0, so a value at depth 128 still passes and one at 129
        // fails. This also bounds the recursion through container().
        if (depth > JsonParser::max_depth) return false;
        skip_ws();
        if (pos_ >= n_) return false;
        const char c = p_[pos_];
        if (c == '"') {
            kind = JsonKind::string;
            return string();
        }
        if (c == '{' || c == '[') {
            kind = c == '{' ? JsonKind::object : JsonKind::array;
            return container(c == '{' ? '}' : ']', depth, keys);
        }
        const std::string_view rest(p_ + pos_, n_ - pos_);
        // Only the prefix is compared: for nullx the position stops before the x, and the caller
        // fails there.
        if (rest.starts_with("null")) {
            kind = JsonKind::null;
            pos_ += 4;
            return true;
        }
        for (std::string_view lit : {std::string_view("false"), std::string_view("true")}) {
            if (rest.starts_with(lit)) {
                kind = JsonKind::literal;
                pos_ += lit.size();
                return true;
            }
        }
        kind = JsonKind::number;
        return number();
    }

    void skip_ws() {
        while (pos_ < n_ && (p_[pos_] == ' ' || p_[pos_] == '\n' || p_[pos_] == '\r' || p_[pos_] == '\t')) ++pos_;
    }
    bool at_end() const { return pos_ >= n_; }

private:
    bool container(char close, int depth, std::vector<std::string>* top_keys) {
        const bool is_object = close == '}';
        std::vector<std::string> local;
        // Keys are collected even when the caller wants none, because the duplicate test below
        // needs them. An array leaves the list empty.
        std::vector<std::string>& keys = top_keys ? *top_keys : local;
        keys.clear();
        ++pos_;
        skip_ws();
        // A closing bracket is accepted without an element only here. After a comma an element
        // must follow, so [1,] fails when value() meets the bracket.
        if (pos_ < n_ && p_[pos_] == close) {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (is_object) {
                if (pos_ >= n_ || p_[pos_] != '"') return false;
                std::string key;
                if (!key_string(key)) return false;
                skip_ws();
                if (pos_ >= n_ || p_[pos_] != ':') return false;
                ++pos_;
                for (const std::string& k : keys)
                    if (k == key) return false;
                keys.push_back(std::move(key));
            }
            JsonKind inner;
            // With nullptr an inner object uses its own list, so the caller receives the outermost
            // names only and equal names at different levels do not clash.
            if (!value(depth + 1, inner, nullptr)) return false;
            skip_ws();
            if (pos_ < n_ && p_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ >= n_ || p_[pos_] != close) return false;
            ++pos_;
            return true;
        }
    }

    bool hex4(std::uint32_t& v) {
        if (n_ - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[pos_++];
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
            v = v << 4 | d;
        }
        return true;
    }

    // A key, decoded by the parser's own string reader (duplicates are found
    // among decoded keys).
    bool key_string(std::string& key) {
        // Most keys hold no escape: taken as they stand.
        for (std::size_t i = pos_ + 1; i < n_; ++i) {
            const unsigned char c = static_cast<unsigned char>(p_[i]);
            if (c == '"') {
                key.assign(p_ + pos_ + 1, i - pos_ - 1);
                pos_ = i + 1;
                return true;
            }
            if (c == '\\' || c < 0x20) break;
        }
        try {
            JsonParser parser(std::string_view(p_ + pos_, n_ - pos_));
            key = parser.string();
            pos_ += parser.pos();
            return true;
        } catch (const JsonError&) {
            return false;
        }
    }

    // A quoted string, checked only.
    bool string() {
        ++pos_;  // the opening quote
        for (;;) {
            while (pos_ < n_) {
                const unsigned char c = static_cast<unsigned char>(p_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            if (pos_ >= n_) return false;
            const unsigned char c = static_cast<unsigned char>(p_[pos_++]);
            if (c == '"') return true;
            // Here c is a backslash or a control byte; the latter fails, as does a backslash that
            // ends the text.
            if (c < 0x20 || pos_ >= n_) return false;
            switch (p_[pos_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': continue;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (n_ - pos_ < 2 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') return false;
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                }
                continue;
            }
            default: return false;
            }
        }
    }

    // A number, read by the parser itself (it keeps numbers as short texts).
    bool number() {
        try {
            JsonParser parser(std::string_view(p_ + pos_, n_ - pos_));
            (void)parser.value(JsonParser::max_depth);
            pos_ += parser.pos();
            return true;
        } catch (const JsonError&) {
            return false;
        }
    }

    const char* p_;
    std::size_t n_;
    // Must not pass n_: the remaining length n_ - pos_ is unsigned and would wrap.
    std::size_t pos_ = 0;
};

}  // namespace

bool json_check(std::string_view text, JsonKind* kind, std::vector<std::string>* keys) {
    Checker c(text);
    JsonKind k = JsonKind::null;
    // Results stay in locals until the whole text has passed, so a failure leaves both outputs
    // untouched. For an accepted value that is not an object, the caller's keys end up empty.
    std::vector<std::string> found;
    if (!c.value(0, k, keys ? &found : nullptr)) return false;
    c.skip_ws();
    if (!c.at_end()) return false;
    if (kind) *kind = k;
    if (keys) *keys = std::move(found);
    return true;
}

}  // namespace qv
