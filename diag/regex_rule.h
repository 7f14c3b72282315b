#pragma once
// One redaction rule: an ECMAScript pattern run by RE2, a linear-time matcher
// with no recursion over the input, so any length of text is safe on any
// thread and never rescanned position by position.
//
// The pattern is written in the ECMAScript grammar and translated for RE2 so
// that it matches exactly what the standard library's ECMAScript matcher
// (libstdc++, "C" locale) matches: `\s` and `\S` include the vertical tab, `.`
// stops at both carriage return and line feed, and bytes are matched one by
// one (Latin-1), never decoded as UTF-8. Lookahead does not exist in RE2; the
// two rules that need it are written with the looked-at character captured and
// put back by the replacement. Both engines pick the leftmost match and the
// first alternative that succeeds, so matches and groups agree.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qvdiag {

enum class Case { sensitive, insensitive };

class RegexRule {
public:
    // `replacement` uses `$1`..`$9` for groups; everything else is literal.
    RegexRule(std::string_view ecmascript, Case c, std::string_view replacement = {});
    ~RegexRule();
    RegexRule(RegexRule&&) noexcept;
    RegexRule& operator=(RegexRule&&) noexcept;

    // Every non-overlapping match, left to right, replaced.
    std::string replace_all(std::string_view text) const;
    // The same with the replacement made by `fn` from the groups (0 = whole match).
    using Maker = std::function<std::string(const std::vector<std::string_view>&)>;
    std::string replace_all(std::string_view text, const Maker& fn) const;
    // Calls `fn` with the groups of every non-overlapping match, left to right.
    void for_each_match(std::string_view text, const std::function<void(const std::vector<std::string_view>&)>& fn) const;
    // True when the whole text matches.
    bool full_match(std::string_view text) const;

private:
    std::unique_ptr<re2::RE2> re_;
    std::vector<std::string> literal_;  // replacement pieces between group numbers
    std::vector<int> group_;            // group after literal_[i]; -1 after the last
    int groups_ = 0;
};

// The ECMAScript pattern in RE2's syntax (exposed for tests).
std::string ecmascript_to_re2(std::string_view pattern);

}  // namespace qvdiag
