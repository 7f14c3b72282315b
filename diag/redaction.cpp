/*
 * Strips secrets, addresses, names and window titles from diagnostic text by running ordered lists
 * of regex rules, each over the result of the one before. base_rules is the shared core:
 * redact_text uses it alone, report_lines runs stricter rules on each line first, and
 * redact_support_text feeds it chunks and then works on the joined result. The rule lists are
 * function-local statics, built on first use and constant afterwards. privacy_check changes no
 * text; it searches entries for the literal secrets.
 */
#include "diag/redaction.h"

#include <algorithm>
#include <utility>

#include "common/json/json_quote.h"
#include "common/log_words.h"
#include "common/text/redact.h"
#include "diag/regex_rule.h"
#include "platform/system/system.h"

namespace qvdiag {
namespace {

constexpr std::size_t chunk_min = 16 * 1024;
constexpr std::size_t report_line_max = 4096;

constexpr auto icase = Case::insensitive;
constexpr auto cs = Case::sensitive;

using Rules = std::vector<RegexRule>;

std::string apply(std::string text, const Rules& rules) {
    for (const RegexRule& r : rules) text = r.replace_all(text);
    return text;
}

const Rules& rules_before_ipv4() {
    static const Rules rules = [] {
        Rules v;
        v.emplace_back(R"(((?:srt|rist|rtmp|rtmps|udp|tcp)://[^\s"?]+)\?[^\s"]*)", icase, "$1?<redacted>");
        // The key words have no word boundary, so a longer name ending in one is caught too:
        // monkey=5 loses its 5. The value stops at a quote, &, white space, comma or brace, which
        // leaves the JSON or query string around it intact.
        v.emplace_back(R"((passphrase|password|passwd|pw|token|secret|key|lk|mac|code)(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", icase,
                       "$1$2<redacted>");
        v.emplace_back(R"((X-QV-Token|Authorization)(:\s*)\S+)", icase, "$1$2<redacted>");
        v.emplace_back(R"([0-9a-fA-F]{32,})", cs, "<hex redacted>");
        v.emplace_back(R"(\b\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d\b)", cs, "<code redacted>");
        v.emplace_back(std::string(R"(((?:capturing window|window not found|)") + qv::target_back_words +
                           R"()[^"]*")[^"]*("))",
                       cs, "$1<title removed>$2");
        return v;
    }();
    return rules;
}

const RegexRule& ipv4_rule() {
    static const RegexRule re(
        R"(\b(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\b)", cs);
    return re;
}

const Rules& ipv6_rules() {
    static const Rules rules = [] {
        Rules v;
        // Six to eight groups written out in full. Six hex pairs joined by colons fit as well, so
        // report_line_rules has to take MAC addresses out before base_rules runs.
        v.emplace_back(R"(\b(?:[0-9a-fA-F]{1,4}:){5,7}[0-9a-fA-F]{1,4}(?:%\w+)?\b)", cs, "<ipv6>");
        v.emplace_back(R"((?:\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?(?:%\w+)?)", cs,
                       "<ipv6>");
        return v;
    }();
    return rules;
}

const Rules& rules_after_names() {
    static const Rules rules = [] {
        const std::string names = R"((?:name|host|hostname|peer|pc|computer|rx_name|home_name|user))";
        Rules v;
        // The account folder's name may only end at a separator; RE2 has no
        // lookahead, so the separator is captured and put back.
        v.emplace_back(R"(([A-Za-z]:[\\/]+Users[\\/]+)(?:[^\\/"\r\n:<>|*?]{1,104}([\\/])|[^\\/"\s]+))", icase, "$1<user>$2");
        // The same for the native form of a home folder.
        v.emplace_back(R"((/home/)[^/"\s]+)", cs, "$1<user>");
        // Quoted values go first so that a name with spaces is taken whole; the bare-value rule
        // two lines down would stop at the first space. That rule later finds only the mark inside
        // the quotes and replaces it with itself.
        v.emplace_back(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*")(?:[^"\\\r\n]|\\.)*")", icase, "$1<name>\"");
        v.emplace_back(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*')[^'\r\n]*')", icase, "$1<name>'");
        v.emplace_back(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", icase, "$1<name>");
        v.emplace_back(R"((["'](?:title|window|game_title|game_window|source_window)["']\s*:\s*")(?:[^"\\]|\\.)*")", icase,
                       "$1<title removed>\"");
        // Two colon-separated fields before a program name: of "Notes:Main:app.exe" only app.exe
        // stays behind the mark. The first field may hold further colons, the second may not.
        v.emplace_back(R"~("[^"]*:[^":]*:([A-Za-z0-9 _.\-]+\.exe)")~", cs, "\"<title removed>:$1\"");
        v.emplace_back(R"([^"\s:<]*:[^"\s:]*:([A-Za-z0-9 _.\-]+\.exe))", cs, "<title removed>:$1");
        return v;
    }();
    return rules;
}

int small_number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// Keeps the kind of network visible while dropping the address. With a first octet of 172, a
// second of 31 still counts as LAN, while 32 gets the general mark.
std::string ipv4_class(int a, int b) {
    if (a == 127) return "<loopback>";
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return "<lan-ip>";
    if (a == 169 && b == 254) return "<link-local-ip>";
    if (a == 100 && b >= 64 && b <= 127) return "<tailscale-ip>";
    return "<ip>";
}

// This PC's computer name and the user's name, each only when longer than 2 bytes.
const std::vector<std::pair<qv::LiteralPattern, std::string_view>>& pc_user_redactions() {
    // Read once per process, so a later rename is not noticed. A failed computer-name query gives
    // an empty string, which the length test drops. The PC name is replaced first, so its mark
    // wins if both names are equal.
    static const auto list = [] {
        std::vector<std::pair<qv::LiteralPattern, std::string_view>> v;
        std::string pc = qvplat::query_computer_name().value_or("");
        if (pc.size() > 16) pc.resize(16);
        if (pc.size() > 2) v.emplace_back(qv::literal_regex(pc), "<pc>");
        std::string user = qvplat::user_name();
        if (user.size() > 259) user.resize(259);
        if (user.size() > 2) v.emplace_back(qv::literal_regex(user), "<user>");
        return v;
    }();
    return list;
}

// Secrets go first, while their keys and quotes are still intact. IPv4 must precede IPv6: in an
// IPv4-mapped address the hex-group pattern would swallow the first octet and leave three numbers
// that no address rule recognises.
std::string base_rules(std::string text) {
    text = apply(std::move(text), rules_before_ipv4());
    text = ipv4_rule().replace_all(text, [](const std::vector<std::string_view>& g) {
        return ipv4_class(small_number(g[1]), small_number(g[2]));
    });
    text = apply(std::move(text), ipv6_rules());
    for (const auto& [pattern, mark] : pc_user_redactions()) text = pattern.replace_all(text, mark);
    text = qv::redact_identities(text);
    return apply(std::move(text), rules_after_names());
}

const Rules& report_line_rules() {
    static const Rules rules = [] {
        Rules v;
        // With a quoted key only the value goes, so later fields on the line survive:
        // {"pairing_key":"ab","fps":60} loses just ab. An escaped quote does not end the value.
        v.emplace_back(R"~(("(?:[^"\\]*[_-])?(?:passphrase|password|passwd|pw|token|secret|key|lk|kid|code)"\s*:\s*)"(?:[^"\\]|\\.)*")~",
                       icase, "$1\"<redacted>\"");
        // After a bare key everything up to the line's end goes, since the value may contain
        // spaces: token = a b c keeps nothing after the equals sign.
        v.emplace_back(R"(((?:^|[\s,?&])(?:[\w-]+[_-])?(?:passphrase|password|passwd|pw|token|secret|key|lk|kid|code)\s*[:=]\s*).*)",
                       icase, "$1<redacted>");
        v.emplace_back(R"(https?://[^\s"<>]+)", icase, "<web URL removed>");
        v.emplace_back(R"((?:rtmps?|srt|rist)://[^\s"<>]+)", icase, "<stream URL removed>");
        v.emplace_back(R"(([a-z][a-z0-9+.-]*://[^\s"?<>]+)\?[^\s"<>]*)", icase, "$1");
        v.emplace_back(R"([a-z]:[\\/]+Users[\\/][^\\/"\r\n]+[\\/](?:[^\\/"\r\n<>|*?]*[\\/])*([^\\/"\r\n<>|*?]*))", icase, "$1");
        // The same for paths under a native home folder.
        v.emplace_back(R"(/home/[^/"\r\n]+/(?:[^/"\r\n<>|*?]*/)*([^/"\r\n<>|*?]*))", cs, "$1");
        v.emplace_back(R"(\b[0-9a-f]{2}(?:[:-][0-9a-f]{2}){5}\b)", icase, "<mac removed>");
        return v;
    }();
    return rules;
}

// The closing \s* accepts a carriage return, which report_lines leaves on the line because it cuts
// at the line feed alone.
const RegexRule& pairing_code_line() {
    static const RegexRule re(R"(^\s*[0-9](?:[ \t]+[0-9]){5}\s*$)", cs);
    return re;
}

const Rules& support_rules() {
    static const Rules rules = [] {
        Rules v;
        v.emplace_back(R"(((?:rtmps?|srt)://[^/\s"?]+/[^/\s"?]+/)[^\s"]+)", icase, "$1<redacted>");
        // A path that ends at white space, a quote or the text's end; the
        // character after it is captured and put back (RE2 has no lookahead).
        v.emplace_back(R"(((?:rtmps?|srt)://[^/\s"?]+/)[^/\s"?<]+(\s|"|$))", icase, "$1<redacted>$2");
        v.emplace_back(R"((https?://[^/\s"?]+)[/?][^\s"]*)", icase, "$1/<redacted>");
        v.emplace_back(R"(\b\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d\b)", cs, "<code redacted>");
        return v;
    }();
    return rules;
}

// Puts each line feed back, so dropped lines leave a marker in their place and the line count
// stays the same. A last line without a line feed gets none.
std::string report_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        const bool has_lf = lf != std::string_view::npos;
        if (!has_lf) lf = text.size();
        const std::string_view line = text.substr(at, lf - at);
        if (line.size() > report_line_max) {
            out += "<overlong line removed>";
        } else if (pairing_code_line().full_match(line)) {
            out += "<pairing code removed>";
        } else {
            out += base_rules(apply(std::string(line), report_line_rules()));
        }
        if (has_lf) out += '\n';
        at = lf + 1;
    }
    // One invalid byte is enough to convert the whole text byte by byte, including characters that
    // were valid UTF-8.
    if (!out.empty() && !valid_utf8(out)) out = ansi_to_utf8(out, qvplat::ansi_code_page());
    return out;
}

// Replaces the secret until none is left, as if searching again from the
// start after each replacement: nothing before the last replacement's start
// matched, so a new occurrence can only begin within one secret's length of it.
void replace_literal_until_gone(std::string& text, std::string_view secret) {
    // The mark can form the secret again with the text after it: for the secret d>a, the text d>aa
    // becomes the mark and an a, whose last three characters are d>a.
    constexpr std::string_view mark = "<redacted>";
    for (std::size_t at = text.find(secret); at != std::string::npos;) {
        text.replace(at, secret.size(), mark);
        // A 5-byte secret replaced at offset 10 resumes the search at 6; one replaced at 3 resumes
        // at 0, so the subtraction cannot wrap.
        at = text.find(secret, at >= secret.size() - 1 ? at - (secret.size() - 1) : 0);
    }
}

}  // namespace

// Cuts fall just after a line feed, so a match within one line is never split. For 40000 bytes
// with line feeds only at 16400 and 33000 the ends are 16401, 33001 and 40000. Without a further
// line feed the rest is one chunk, and empty text gives no ends.
std::vector<std::size_t> redaction_chunk_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (text.size() - start > chunk_min) {
            const std::size_t lf = text.find('\n', start + chunk_min);
            if (lf != std::string_view::npos) end = lf + 1;
        }
        ends.push_back(end);
        start = end;
    }
    return ends;
}

std::string redact_text(std::string_view text) { return base_rules(std::string(text)); }

std::string redact_report_text(std::string_view text) { return report_lines(text); }

std::string redact_support_text(const std::vector<std::string>& secrets, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t end : redaction_chunk_ends(text)) {
        out += base_rules(std::string(text.substr(start, end - start)));
        start = end;
    }
    // From here on the joined text is searched, so a secret that crosses a chunk's end is still
    // found.
    out = apply(std::move(out), support_rules());
    // A secret that is empty or part of the mark itself would never run out.
    for (const std::string& s : secrets) {
        if (s.empty() || std::string_view("<redacted>").find(s) != std::string_view::npos) continue;
        replace_literal_until_gone(out, s);
    }
    return out;
}

// Redaction comes before quoting because the rules look for plain quotes and backslashes, which
// JSON escaping would change.
std::string json_quote_redacted(std::string_view text) { return qv::json_quote(redact_report_text(text)); }

bool privacy_check(const std::vector<std::string>& secrets, const std::vector<ReportEntry>& entries) {
    for (const std::string& s : secrets) {
        // An empty string is found in any text and would fail every report that has an entry.
        if (s.empty()) continue;
        std::string wide(s.size() * 2, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) wide[2 * i] = s[i];
        bool found = false;
        for (const ReportEntry& e : entries) {
            for (const std::string* field : {&e.name, &e.data})
                if (field->find(s) != std::string::npos || field->find(wide) != std::string::npos) found = true;
            if (found) break;
        }
        // Wiped before either return. Writing through volatile keeps the compiler from dropping
        // stores to a buffer that is about to be freed.
        volatile char* p = wide.data();
        for (std::size_t i = 0; i < wide.size(); ++i) p[i] = 0;
        if (found) return false;
    }
    return true;
}

// n counts the bytes after the lead byte and cp gathers the code point: E2 82 AC gives 2, then
// 0x82, then 0x20AC. C0 and C1 could only start overlong forms, so they fall to the rejecting
// branch.
bool valid_utf8(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (t.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(t[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// No byte maps above U+FFFF, so three output bytes are enough. On page 1252 the byte E9 becomes C3
// A9 and 80 becomes E2 82 AC.
std::string ansi_to_utf8(std::string_view text, std::uint32_t code_page) {
    // Windows-1252's 0x80..0x9F; 0 marks the five unassigned bytes.
    static constexpr std::uint16_t high[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t cp = c;
        if (c >= 0x80) {
            if (code_page != 1252) cp = 0xFFFD;
            else if (c < 0xA0) cp = high[c - 0x80] ? high[c - 0x80] : c;  // as Windows maps them: to C1 controls
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace qvdiag
