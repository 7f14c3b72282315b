/*
 * Runs ECMAScript patterns on RE2. The constructor translates and compiles the pattern and splits
 * the replacement into literal pieces and group numbers, so that replacing a match only has to
 * join them. The fixed replacement and for_each_match both go through the one search loop in the
 * callback form of replace_all.
 */
#include "diag/regex_rule.h"

#include <re2/re2.h>

#include <stdexcept>

namespace qvdiag {
namespace {

// What libstdc++ counts as white space in the "C" locale.
constexpr std::string_view space_set = "\\t\\n\\v\\f\\r ";

}  // namespace

std::string ecmascript_to_re2(std::string_view p) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[++i];
            if (e == 's') {
                // Inside a class the members are spliced in without brackets of their own, so
                // [^\s"] stays a single class of the six white-space characters and the quote.
                out += in_class ? std::string(space_set) : "[" + std::string(space_set) + "]";
            } else if (e == 'S') {
                // A negated set cannot be written as extra members of the surrounding class, so
                // such a pattern is refused.
                if (in_class) throw std::invalid_argument("\\S inside a class");
                out += "[^" + std::string(space_set) + "]";
            } else {
                // Copied as a pair, so an escaped bracket or dot never reaches the tests below.
                out += c;
                out += e;
            }
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            // A ']' or '^]' right at the start is a member, not the end.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        if (c == '(' && p.substr(i, 3) == "(?=") throw std::invalid_argument("lookahead");
        if (c == '(' && p.substr(i, 3) == "(?!") throw std::invalid_argument("lookahead");
        if (c == '.') {
            // RE2's own dot would match a carriage return.
            out += "[^\\n\\r]";
            continue;
        }
        out += c;
    }
    return out;
}

// Throws when the pattern cannot be translated or compiled. The replacement $1?x is stored as an
// empty piece with group 1 and the piece ?x with -1, so literal_ and group_ have equal length. A $
// before 0, or before a group number the pattern lacks, stays literal.
RegexRule::RegexRule(std::string_view ecmascript, Case c, std::string_view replacement) {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_case_sensitive(c == Case::sensitive);
    opt.set_log_errors(false);
    re_ = std::make_unique<re2::RE2>(ecmascript_to_re2(ecmascript), opt);
    if (!re_->ok()) throw std::invalid_argument("bad rule: " + re_->error());
    groups_ = re_->NumberOfCapturingGroups();
    std::string piece;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '1' &&
            replacement[i + 1] <= '9' && replacement[i + 1] - '0' <= groups_) {
            literal_.push_back(std::move(piece));
            // A moved-from string has unspecified content, so it is emptied before reuse.
            piece.clear();
            group_.push_back(replacement[++i] - '0');
        } else {
            piece += replacement[i];
        }
    }
    literal_.push_back(std::move(piece));
    group_.push_back(-1);
}

// Defined here because unique_ptr needs the complete RE2 type to destroy it, and the header only
// declares that type.
RegexRule::~RegexRule() = default;
RegexRule::RegexRule(RegexRule&&) noexcept = default;
RegexRule& RegexRule::operator=(RegexRule&&) noexcept = default;

std::string RegexRule::replace_all(std::string_view text) const {
    return replace_all(text, [this](const std::vector<std::string_view>& g) {
        std::string r;
        for (std::size_t i = 0; i < literal_.size(); ++i) {
            r += literal_[i];
            if (group_[i] >= 0) r += g[static_cast<std::size_t>(group_[i])];
        }
        return r;
    });
}

// The views given to fn point into text, and a group that took no part is an empty view. An empty
// match copies one byte and steps past it, so the loop ends: replacing x* with - in ab gives
// -a-b-.
std::string RegexRule::replace_all(std::string_view text, const Maker& fn) const {
    const re2::StringPiece subject(text.data(), text.size());
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups_) + 1);
    std::vector<std::string_view> g(m.size());
    std::string out;
    std::size_t at = 0, copied = 0;
    // The search keeps the whole text as context, so \b and ^ see what lies
    // before the starting point, as when the standard matcher continues.
    while (at <= text.size() &&
           re_->Match(subject, at, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
        const auto start = static_cast<std::size_t>(m[0].data() - text.data());
        const std::size_t end = start + m[0].size();
        for (std::size_t i = 0; i < m.size(); ++i)
            g[i] = m[i].data() ? std::string_view(m[i].data(), m[i].size()) : std::string_view();
        out.append(text, copied, start - copied);
        out += fn(g);
        copied = end;
        at = end > start ? end : end + 1;  // an empty match moves one byte on
        if (end == start && start < text.size()) {
            out += text[start];
            copied = start + 1;
        }
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

void RegexRule::for_each_match(std::string_view text,
                               const std::function<void(const std::vector<std::string_view>&)>& fn) const {
    // The replaced text is built only to be discarded. The group vector is refilled for the next
    // match, so fn must copy the views it wants to keep.
    replace_all(text, [&fn](const std::vector<std::string_view>& g) {
        fn(g);
        return std::string();
    });
}

bool RegexRule::full_match(std::string_view text) const {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace qvdiag
