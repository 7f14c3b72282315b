#pragma once
// Cursor primitives for the few hand-written readers of nested JSON files and
// requests. Whitespace is space, tab, CR and LF.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// A cursor over a byte range.
struct JsonPull {
    const char* pos;
    const char* end;

    JsonPull(const char* begin, const char* finish) : pos(begin), end(finish) {}
    explicit JsonPull(std::string_view text) : pos(text.data()), end(text.data() + text.size()) {}

    // Skips whitespace and returns the new position.
    const char* skip_ws();
    // Skips whitespace; steps over c when it is next.
    bool expect(char c);
    // Skips whitespace; a quoted value holding no backslash and no byte below
    // 0x20. out views the bytes between the quotes; the cursor ends after the
    // closing quote.
    bool plain_string(std::string_view& out);
    // Skips whitespace; true, false or null, or a number-like run (optional
    // '-' then bytes of 0-9 + - . E e). truthy is set for true and for a run
    // holding a digit 1-9 anywhere (so "0e5" counts as true). Fails when
    // nothing was consumed.
    bool scalar_truthy(bool& truthy);
    // Skips whitespace and one plain string or scalar.
    bool skip_scalar();
};

// A cursor over a string by index.
struct JsonCursor {
    const std::string& text;
    std::size_t pos = 0;

    explicit JsonCursor(const std::string& t, std::size_t at = 0) : text(t), pos(at) {}

    void skip_ws();
    // A JSON string at the position. Raw bytes below 0x20 and 0x7F are
    // refused; the only escapes are \" \/ \\ and \uXXXX, whose code point must
    // not be a control character (below 0x20 or 0x7F) or a surrogate. On
    // success out holds the decoded UTF-8 and pos is after the closing quote;
    // on failure neither changes.
    bool string(std::string& out);
};

}  // namespace qv
