/*
 * Builds JSON string text byte by byte and reads single values out of query text without decoding
 * it. The unquoted escapers share one loop and differ only in a mode, while the quoted forms hand
 * over to json_append_quoted. The two query readers search independently: one walks whole
 * segments, the other looks for name= and checks the byte before it, so a leading '?' hides the
 * first parameter from query_param but not from query_param_uint.
 */
#include "common/json/json_quote.h"

#include "common/json/json.h"

namespace qv {

namespace {

enum class Ctl { hex, keep, drop, space };

std::string escape(std::string_view text, Ctl ctl) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Bytes from 0x80 up would be negative where char is signed and so pass for control bytes.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c >= 0x20 || ctl == Ctl::keep) {
            out.push_back(ch);
        } else if (ctl == Ctl::hex) {
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(esc, 6);
        } else if (ctl == Ctl::space) {
            out.push_back(' ');
        }
        // Ctl::drop: nothing
    }
    return out;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    json_append_quoted(out, text);
    return out;
}

std::string json_escape(std::string_view text) { return escape(text, Ctl::hex); }
std::string json_escape_min(std::string_view text) { return escape(text, Ctl::keep); }
std::string json_escape_drop_ctl(std::string_view text) { return escape(text, Ctl::drop); }
std::string json_escape_ctl_space(std::string_view text) { return escape(text, Ctl::space); }

std::string json_error_reply(int& status_out, int status, std::string_view message) {
    status_out = status;
    std::string out = "{\"error\":";
    json_append_quoted(out, message);
    out.push_back('}');
    return out;
}

std::string query_param(std::string_view text, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = text.find('&', start);
        std::string_view seg =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The size test keeps seg[name.size()] in range, and the '=' test stops id from matching
        // idx=1.
        if (seg.size() > name.size() && seg.starts_with(name) && seg[name.size()] == '=')
            return std::string(seg.substr(name.size() + 1));
        if (amp == std::string_view::npos) return {};
        start = amp + 1;
    }
}

std::uint64_t query_param_uint(std::string_view text, std::string_view name) {
    std::string pattern(name);
    pattern.push_back('=');
    std::size_t at = 0;
    for (;; ++at) {
        at = text.find(pattern, at);
        if (at == std::string_view::npos) return 0;
        // A hit inside a longer name is passed over: for id in xid=5&id=7 the hit at 1 follows
        // 'x', so the one at 6 is taken and gives 7.
        if (at == 0 || text[at - 1] == '&' || text[at - 1] == '?') break;
    }
    // strtoull: leading whitespace, optional sign (a '-' negates modulo 2^64),
    // decimal digits, saturating at the maximum on overflow.
    std::size_t i = at + pattern.size();
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    std::uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, so v never wraps: at 1844674407370955161 a next digit of 5
        // still fits and 6 saturates.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return neg ? 0 - v : v;
}

}  // namespace qv
