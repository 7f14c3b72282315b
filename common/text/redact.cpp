/*
 * Texts added to one process-wide list are later searched for and replaced in outgoing text.
 * Adding and redacting both hold the list's mutex for their whole run, and it is not recursive, so
 * a caller must not already hold it. Matching compares bytes, folding only A to Z, so UTF-8 bytes
 * above 127 must be equal and count as non-word characters.
 */
#include "common/text/redact.h"

namespace qv {

namespace {

bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool boundary(std::string_view s, std::size_t pos) {
    bool before = pos > 0 && is_word(static_cast<unsigned char>(s[pos - 1]));
    bool after = pos < s.size() && is_word(static_cast<unsigned char>(s[pos]));
    return before != after;
}

bool equal_at(std::string_view s, std::size_t pos, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (fold(static_cast<unsigned char>(s[pos + i])) != fold(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::size_t LiteralPattern::find(std::string_view subject, std::size_t from) const {
    const std::size_t n = text_.size();
    if (n == 0 || subject.size() < n) return std::string_view::npos;
    // The loop condition keeps pos + n inside the subject, which equal_at needs because it does no
    // bounds check. With text "pc1", "my-PC1." matches at 3, while "pc12" fails the boundary test
    // at its end.
    for (std::size_t pos = from; pos + n <= subject.size(); ++pos) {
        if (equal_at(subject, pos, text_) && boundary(subject, pos) && boundary(subject, pos + n)) return pos;
    }
    return std::string_view::npos;
}

std::string LiteralPattern::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t done = 0;
    // Searching the original subject, not the output, keeps inserted text from being matched
    // again. An empty pattern never matches, so done advances with each match and the loop ends.
    for (std::size_t at = find(subject, 0); at != std::string_view::npos; at = find(subject, done)) {
        out.append(subject.substr(done, at - done));
        out.append(replacement);
        done = at + text_.size();
    }
    out.append(subject.substr(done));
    return out;
}

LiteralPattern literal_regex(std::string_view text) { return LiteralPattern(std::string(text)); }

RedactionList& redaction_list() {
    static RedactionList list;
    return list;
}

void redact_add(std::string_view text) {
    if (text.size() <= 2) return;
    RedactionList& list = redaction_list();
    std::lock_guard lock(list.mutex);
    for (const auto& entry : list.entries) {
        // This comparison is exact, so spellings that differ only in case are listed separately.
        if (entry.first == text) return;
    }
    list.entries.emplace_back(std::string(text), literal_regex(text));
}

std::string redact_identities(std::string_view text) {
    RedactionList& list = redaction_list();
    std::lock_guard lock(list.mutex);
    std::string out(text);
    for (const auto& entry : list.entries) out = entry.second.replace_all(out, other_pc_mark);
    return out;
}

}  // namespace qv
