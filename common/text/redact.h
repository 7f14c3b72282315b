#pragma once
// The process-wide list of identifying texts (the names of paired Streaming
// PCs) that must be removed from logs and diagnostic texts before they leave
// the PC, and the whole-word literal patterns that find them.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A text matched literally as a whole word, ignoring the case of ASCII
// letters: what the ECMAScript rule \b<text>\b with every special character
// of the text escaped finds when compiled case-insensitive. A word character
// is an ASCII letter, digit or '_'; a position is a boundary when exactly one
// of the characters on its two sides is a word character (the text's ends
// count as non-word). So a text that begins or ends with a non-word character
// matches only where a word character stands beside that end.
//
// Matched by hand in linear passes: std::regex recurses per character and is
// never run over long texts. An empty text matches nothing.
class LiteralPattern {
public:
    LiteralPattern() = default;
    explicit LiteralPattern(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // The start of the first match at or after `from`; npos when none.
    std::size_t find(std::string_view subject, std::size_t from = 0) const;
    // Every match, left to right and not overlapping, replaced.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    std::string text_;
};

// The whole-word, case-insensitive pattern of a literal text.
LiteralPattern literal_regex(std::string_view text);

// The list of (text, pattern) pairs with the mutex that every reader and
// writer holds. Entries are only ever appended.
struct RedactionList {
    std::mutex mutex;
    std::vector<std::pair<std::string, LiteralPattern>> entries;
};
RedactionList& redaction_list();

// Adds one text to the list. Texts of 2 bytes or less are ignored, and a text
// already listed is not added again.
void redact_add(std::string_view text);

// The replacement of every listed text.
inline constexpr std::string_view other_pc_mark = "<other-pc>";

// The text with every match of each listed pattern, in list order, replaced
// by "<other-pc>".
std::string redact_identities(std::string_view text);

}  // namespace qv
