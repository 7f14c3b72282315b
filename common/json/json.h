#pragma once
// This folder holds the JSON pieces: this tree, the checker with the same
// acceptance, the flat-object and field readers, the pull cursor and quoting.
//
// JSON document tree: a strict parser, a compact writer and a value type that
// keeps numbers as their text and object members in insertion order.
//
// Numbers are never converted while parsing, so a number passes through
// parse and write byte for byte. Objects are small in this system: member
// lookup, duplicate detection and set() are linear scans.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class JsonKind : std::uint8_t {
    null = 0,
    literal = 1,  // true or false; text holds "true" or "false"
    number = 2,   // text holds the number exactly as written
    string = 3,   // text holds the decoded UTF-8 bytes
    array = 4,
    object = 5,
};

// The one error every parse failure raises; what() is "Invalid JSON".
class JsonError : public std::runtime_error {
public:
    JsonError();
};

// One node of the tree. It owns its children by value. In an object, keys and
// items are parallel (key i names item i), the keys are distinct and kept in
// the order of first insertion.
struct JsonValue {
    JsonKind kind = JsonKind::null;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::string> keys;

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    // A move takes everything and leaves the source a null value.
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;

    bool is_null() const { return kind == JsonKind::null; }
    bool is_literal() const { return kind == JsonKind::literal; }
    bool is_number() const { return kind == JsonKind::number; }
    bool is_string() const { return kind == JsonKind::string; }
    bool is_array() const { return kind == JsonKind::array; }
    bool is_object() const { return kind == JsonKind::object; }

    // Inserts or replaces a member. A new key goes to the end; an existing key
    // keeps its position. A null value becomes an empty object first; any other
    // non-object throws std::logic_error. The returned reference is invalidated
    // by the next set() or push() on this value.
    JsonValue& set(std::string_view key, JsonValue value);
    // Appends an element to an array (a null value becomes an empty array
    // first; any other non-array throws std::logic_error).
    JsonValue& push(JsonValue value);
    // Removes a member of an object; false when there was none.
    bool erase(std::string_view key);

    // The member for key, or a shared null value when the key is absent or
    // this is not an object. Safe to chain: v.get("a").get("b").
    const JsonValue& get(std::string_view key) const;
    bool has(std::string_view key) const;

    // A copy of a string value's text; empty for every other kind.
    std::string str() const;
    // true literal; number with a digit 1-9 before any exponent; non-empty
    // string, array or object. False for everything else.
    bool truthy() const;
    // A number written without '.', 'e', 'E' or sign that fits in 64 bits.
    // On failure out is left unchanged.
    bool to_uint(std::uint64_t& out) const;

    // Appends the compact text (no whitespace at all).
    void write(std::string& out) const;
    std::string dump() const;
};

JsonValue json_string(std::string text);
// The text is stored unchanged and not validated.
JsonValue json_number(std::string text);
JsonValue json_uint(std::uint64_t n);
JsonValue json_bool(bool b);
JsonValue json_object();
JsonValue json_array();

// Appends text as a quoted JSON string: '"' and '\' get a backslash, bytes
// below 0x20 become \u00xx (lower-case hex), every other byte is copied
// (UTF-8 is neither checked nor re-encoded).
void json_append_quoted(std::string& out, std::string_view text);

// Raises JsonError.
[[noreturn]] void json_fail();

// The recursive-descent reader behind json_parse. It reads one value and
// leaves pos behind it; the caller decides what may follow.
class JsonParser {
public:
    static constexpr int max_depth = 128;

    explicit JsonParser(std::string_view text, bool reject_duplicate_keys = true)
        : p_(text.data()), n_(text.size()), reject_dup_(reject_duplicate_keys) {}

    // One value at the given nesting depth (the top-level value is depth 0).
    JsonValue value(int depth = 0);
    // A quoted string at the position, decoded.
    std::string string();
    // Requires the byte c at the position and steps over it.
    void expect(char c);
    // Four hexadecimal digits of a \u escape.
    std::uint32_t hex4();
    void skip_ws();

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= n_; }

private:
    void container(JsonValue& v, char close, int depth);
    void number(JsonValue& v);

    const char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool reject_dup_;
};

// The whole text must be one value, optionally surrounded by whitespace.
// Raises JsonError on any failure.
JsonValue json_parse(std::string_view text);
// As json_parse; a parse failure gives a null value.
JsonValue json_parse_or_null(std::string_view text);
// As json_parse; any failure at all (memory included) gives a null value.
// is_object, when given, is set to whether the result is an object.
JsonValue json_try_parse(std::string_view text, bool* is_object = nullptr);
// The parsed object, or null when the text is longer than limit bytes, does
// not parse, or is not an object.
JsonValue json_parse_object(std::string_view text, std::size_t limit);

}  // namespace qv
