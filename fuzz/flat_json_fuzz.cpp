// Drives the flat-object readers, the raw-text field readers and the pull
// readers with arbitrary bytes, checking the invariants they promise.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/flat_json.h"
#include "common/json/json_fields.h"
#include "common/json/json_pull.h"
#include "common/json/json_quote.h"

namespace {

// Parses the same text with both readers and compares the results member by member, so each serves
// as the other's reference. A trap ends the process, which marks the input as a finding.
void check_flat(std::string_view text) {
    qv::FlatJson f = qv::flat_json_parse(text);
    qv::SmallJson s = qv::small_json_parse(text);
    // Past flat_json_max_text bytes the two may disagree on acceptance, yet whatever the first
    // accepts must still match the second below.
    if (text.size() <= qv::flat_json_max_text && f.ok != s.ok) __builtin_trap();
    if (f.ok) {
        if (f.members.size() > qv::flat_json_max_members || f.members.size() != s.count) __builtin_trap();
        for (std::size_t i = 0; i < f.members.size(); ++i) {
            const qv::FlatMember& a = f.members[i];
            const qv::FlatMember& b = s.slots[i];
            if (a.key.empty() || a.key != b.key || a.is_string != b.is_string) __builtin_trap();
            // A string member must carry UINT64_MAX as its number in the small form; for other
            // members the numbers are compared and str is ignored.
            if (a.is_string ? (a.str != b.str || b.num != UINT64_MAX) : a.num != b.num) __builtin_trap();
            if (f.find(a.key) != &a) __builtin_trap();  // keys are distinct
        }
    }
    std::array<std::uint8_t, 32> mac{};
    (void)qv::flat_json_type(text);
    (void)qv::flat_json_is_mac_reply(text, "auth2.ok", mac);
}

void check_fields(std::string_view text) {
    for (std::string_view name : {"t", "a", "name", ""}) {
        if (qv::json_field_str(text, name).size() > 511) __builtin_trap();
        (void)qv::json_field_str_full(text, name);
        (void)qv::json_field_quoted_from(text, name, text.size() / 2);
        (void)qv::json_field_int(text, name);
        (void)qv::json_field_double(text, name);
        std::uint64_t n = 0;
        if (qv::json_field_uint_strict(text, name, n) && n > 9999999999u) __builtin_trap();
        std::string out;
        if (qv::json_field_str_strict(text, name, out, 64) && out.size() > 64) __builtin_trap();
        std::ptrdiff_t at = qv::json_find_member(text, name);
        // The size is cast to signed so that a negative result passes; in an unsigned comparison
        // -1 would become a huge value and trap.
        if (at > static_cast<std::ptrdiff_t>(text.size())) __builtin_trap();
        (void)qv::json_member_str(text, name);
        (void)qv::json_is_type(text, name);
        (void)qv::query_param(text, name);
        (void)qv::query_param_uint(text, name);
    }
}

void check_pull(std::string_view text) {
    // Walk the text as a stream of tokens; every step must make progress.
    qv::JsonPull p(text);
    while (p.skip_ws() < p.end) {
        // Taken after skip_ws, so blanks skipped by the loop condition don't count as progress.
        const char* before = p.pos;
        std::string_view sv;
        bool flag = false;
        // The chain stops at the first reader that takes something. When all refuse, one byte is
        // stepped over so the walk still advances.
        if (!p.expect('{') && !p.expect('}') && !p.expect('[') && !p.expect(']') && !p.expect(',') &&
            !p.expect(':') && !p.plain_string(sv) && !p.scalar_truthy(flag) && !p.skip_scalar())
            ++p.pos;
        if (p.pos <= before || p.pos > p.end) __builtin_trap();
    }

    std::string owned(text);
    qv::JsonCursor c(owned);
    while (c.pos < owned.size()) {
        // Taken before skip_ws, so trailing blanks do count: for two spaces pos goes from 0 to 2,
        // string() fails and pos stays at the end.
        std::size_t before = c.pos;
        std::string out;
        c.skip_ws();
        if (!c.string(out)) c.pos = c.pos < owned.size() ? c.pos + 1 : c.pos;
        if (c.pos <= before && before < owned.size()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_flat(text);
    check_fields(text);
    check_pull(text);
    // Escaped text never holds an unescaped quote.
    std::string esc = qv::json_escape_min(text);
    for (std::size_t i = 0; i < esc.size(); ++i) {
        // Steps over the escaped character as well: in \" the quote is skipped, while in \\" the
        // two backslashes form the pair and the quote after them traps.
        if (esc[i] == '\\') ++i;
        else if (esc[i] == '"') __builtin_trap();
    }
    return 0;
}
