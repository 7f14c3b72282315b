// The redaction rules as they first ran, on std::regex with a large-stack
// worker and chunks of at most 64 KiB: the reference the RE2 rules must agree with.
#include "tests/diag/support/redaction_reference.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <utility>

#include "common/json/json_quote.h"
#include "common/text/redact.h"
#include "diag/redaction.h"
#include "platform/system/system.h"
#include "platform/process/thread_start.h"

namespace qvdiag_ref {
namespace {

// by_chunks passes this a string_view that does not depend on its template parameter, so the name
// must be declared before the template is defined.
std::vector<std::size_t> old_chunk_ends(std::string_view text);

constexpr std::size_t chunk_min = 16 * 1024;
constexpr std::size_t chunk_max = 64 * 1024;
constexpr std::size_t report_line_max = 4096;
// Reserved address space for the matcher's recursion; a 64 KiB chunk needs
// about 64 MiB under AddressSanitizer, a quarter of that in release builds.
constexpr std::size_t worker_stack = 256u * 1024 * 1024;

using std::regex;
constexpr auto icase = std::regex::ECMAScript | std::regex::icase;
constexpr auto cs = std::regex::ECMAScript;

struct Rule {
    regex re;
    const char* replacement;
};

// Runs fn on the large-stack worker; a failure to run it (or a throw) gives nullopt.
std::optional<std::string> on_worker(const std::function<std::string()>& fn) {
    std::optional<std::string> out;
    const bool ran = qvplat::run_on_large_stack("redact", worker_stack, [&] {
        try {
            out = fn();
        } catch (...) {
            out.reset();
        }
    });
    if (!ran) return std::nullopt;
    return out;
}

// What leaves when redaction could not run: nothing of the text.
constexpr std::string_view failed_mark = "<redaction failed>";

// All or nothing: by_chunks runs inside fn, so a throw in the last chunk also drops the finished
// earlier chunks, and the caller gets only the mark.
std::string worker_or_failed(const std::function<std::string()>& fn) {
    auto r = on_worker(fn);
    return r ? std::move(*r) : std::string(failed_mark);
}

std::string replace(const std::string& text, const Rule& r) { return std::regex_replace(text, r.re, r.replacement); }

// The rule lists here are function-local statics, so each regex is compiled once, on first use.
// Rules run in list order, each on the output of the one before.
const std::vector<Rule>& rules_before_ipv4() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> v;
        v.push_back({regex(R"(((?:srt|rist|rtmp|rtmps|udp|tcp)://[^\s"?]+)\?[^\s"]*)", icase), "$1?<redacted>"});
        // The key word is not tied to a word start, so monkey=1 loses its value too. The value
        // ends at a quote, ampersand, space, comma or closing brace: passwd=ab,x=1 keeps its x=1.
        v.push_back({regex(R"((passphrase|password|passwd|pw|token|secret|key|lk|mac|code)(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", icase),
                     "$1$2<redacted>"});
        v.push_back({regex(R"((X-QV-Token|Authorization)(:\s*)\S+)", icase), "$1$2<redacted>"});
        v.push_back({regex(R"([0-9a-fA-F]{32,})", cs), "<hex redacted>"});
        // Each digit must stand alone: 1 2 3 4 5 6 goes, while 12 3 4 5 6 7 stays, as only five
        // lone digits remain after the 12.
        v.push_back({regex(R"(\b\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d\b)", cs), "<code redacted>"});
        v.push_back({regex(R"(((?:capturing window|window not found|target is back)[^"]*")[^"]*("))", cs),
                     "$1<title removed>$2"});
        return v;
    }();
    return rules;
}

const regex& ipv4_rule() {
    // Each octet matches 0 to 255 only, so 256 in first place gives no match. Groups 1 and 2 feed
    // ipv4_class; at most three digits each, they cannot overflow std::stoi.
    static const regex re(
        R"(\b(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\.(25[0-5]|2[0-4]\d|1?\d?\d)\b)", cs);
    return re;
}

const std::vector<Rule>& ipv6_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> v;
        v.push_back({regex(R"(\b(?:[0-9a-fA-F]{1,4}:){5,7}[0-9a-fA-F]{1,4}(?:%\w+)?\b)", cs), "<ipv6>"});
        v.push_back({regex(R"((?:\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?(?:%\w+)?)", cs),
                     "<ipv6>"});
        return v;
    }();
    return rules;
}

const std::vector<Rule>& rules_after_names() {
    static const std::vector<Rule> rules = [] {
        const std::string names = R"((?:name|host|hostname|peer|pc|computer|rx_name|home_name|user))";
        std::vector<Rule> v;
        v.push_back({regex(R"(([A-Za-z]:[\\/]+Users[\\/]+)(?:[^\\/"\r\n:<>|*?]{1,104}(?=[\\/])|[^\\/"\s]+))", icase), "$1<user>"});
        // The same for the native form of a home folder.
        v.push_back({regex(R"((/home/)[^/"\s]+)", cs), "$1<user>"});
        // The quoted forms come before the bare one, which stops at the first space: for name: "my
        // pc" it alone would leave pc behind. Run again over the finished mark, the bare rule
        // writes the same mark.
        v.push_back({regex(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*")(?:[^"\\\r\n]|\\.)*")", icase), "$1<name>\""});
        v.push_back({regex(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*')[^'\r\n]*')", icase), "$1<name>'"});
        v.push_back({regex(std::string("([\"']?") + names + R"(["']?\s*[:=]\s*["']?)[^"'&\s,}]+)", icase), "$1<name>"});
        v.push_back({regex(R"((["'](?:title|window|game_title|game_window|source_window)["']\s*:\s*")(?:[^"\\]|\\.)*")", icase),
                     "$1<title removed>\""});
        // For a value of three parts, only the program stays: a:b:game.exe keeps game.exe. The
        // first part may itself hold colons, since the match is anchored on the last two.
        v.push_back({regex(R"~("[^"]*:[^":]*:([A-Za-z0-9 _.\-]+\.exe)")~", cs), "\"<title removed>:$1\""});
        v.push_back({regex(R"([^"\s:<]*:[^"\s:]*:([A-Za-z0-9 _.\-]+\.exe))", cs), "<title removed>:$1"});
        return v;
    }();
    return rules;
}

// The first two octets are enough, as no range tested here is narrower than that. 172 with 20 is a
// LAN address, 172 with 32 falls through to the plain mark.
std::string ipv4_class(int a, int b) {
    if (a == 127) return "<loopback>";
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return "<lan-ip>";
    if (a == 169 && b == 254) return "<link-local-ip>";
    if (a == 100 && b >= 64 && b <= 127) return "<tailscale-ip>";
    return "<ip>";
}

// The mark depends on the octets, which a fixed format string cannot express, so the text is
// rebuilt by hand: the gap before each match, its mark, then the tail. With no match the tail is
// the whole text.
std::string replace_ipv4(const std::string& text) {
    std::string out;
    std::size_t last = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), ipv4_rule()), end; it != end; ++it) {
        const std::smatch& m = *it;
        out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
        out += ipv4_class(std::stoi(m.str(1)), std::stoi(m.str(2)));
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(text, last, std::string::npos);
    return out;
}

// This PC's computer name and the user's name, each only when longer than 2 bytes.
const std::vector<std::pair<qv::LiteralPattern, std::string_view>>& pc_user_redactions() {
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

// The base rules over one bounded piece of text (on the worker).
std::string base_rules(std::string text) {
    // IPv4 must run before IPv6. In an address with ::ffff: before a dotted part, the IPv6 rule
    // would swallow the first octet as a hex group, and the three octets left would no longer
    // match the IPv4 rule.
    for (const Rule& r : rules_before_ipv4()) text = replace(text, r);
    text = replace_ipv4(text);
    for (const Rule& r : ipv6_rules()) text = replace(text, r);
    for (const auto& [pattern, mark] : pc_user_redactions()) text = pattern.replace_all(text, mark);
    text = qv::redact_identities(text);
    for (const Rule& r : rules_after_names()) text = replace(text, r);
    return text;
}

// A match cannot span two chunks, as fn sees one at a time. Newlines stay with the chunk they end,
// so joining the results needs no separator.
template <class Fn>
std::string by_chunks(std::string_view text, Fn fn) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t end : old_chunk_ends(text)) {
        out += fn(std::string(text.substr(start, end - start)));
        start = end;
    }
    return out;
}

const std::vector<Rule>& report_line_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> v;
        v.push_back({regex(R"~(("(?:[^"\\]*[_-])?(?:passphrase|password|passwd|pw|token|secret|key|lk|kid|code)"\s*:\s*)"(?:[^"\\]|\\.)*")~", icase),
                     "$1\"<redacted>\""});
        // Takes the rest of the line, because an unquoted value may hold spaces: pw = a b keeps
        // only pw = before the mark.
        v.push_back({regex(R"(((?:^|[\s,?&])(?:[\w-]+[_-])?(?:passphrase|password|passwd|pw|token|secret|key|lk|kid|code)\s*[:=]\s*).*)", icase),
                     "$1<redacted>"});
        v.push_back({regex(R"(https?://[^\s"<>]+)", icase), "<web URL removed>"});
        v.push_back({regex(R"((?:rtmps?|srt|rist)://[^\s"<>]+)", icase), "<stream URL removed>"});
        v.push_back({regex(R"(([a-z][a-z0-9+.-]*://[^\s"?<>]+)\?[^\s"<>]*)", icase), "$1"});
        v.push_back({regex(R"([a-z]:[\\/]+Users[\\/][^\\/"\r\n]+[\\/](?:[^\\/"\r\n<>|*?]*[\\/])*([^\\/"\r\n<>|*?]*))", icase), "$1"});
        // The same for paths under a native home folder.
        v.push_back({regex(R"(/home/[^/"\r\n]+/(?:[^/"\r\n<>|*?]*/)*([^/"\r\n<>|*?]*))", cs), "$1"});
        // Must come before base_rules, whose IPv6 rule accepts six hex groups and would mark a
        // colon-separated MAC address as IPv6.
        v.push_back({regex(R"(\b[0-9a-f]{2}(?:[:-][0-9a-f]{2}){5}\b)", icase), "<mac removed>"});
        return v;
    }();
    return rules;
}

std::string report_lines(std::string_view text) {
    static const regex pairing_code(R"(^\s*[0-9](?:[ \t]+[0-9]){5}\s*$)", cs);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        const bool has_lf = lf != std::string_view::npos;
        if (!has_lf) lf = text.size();
        std::string line(text.substr(at, lf - at));
        // Caps what the regexes see, since this path does not use by_chunks: a line of 4096 bytes
        // is processed, one of 4097 is replaced whole.
        if (line.size() > report_line_max) {
            line = "<overlong line removed>";
        } else if (std::regex_match(line, pairing_code)) {
            line = "<pairing code removed>";
        } else {
            for (const Rule& r : report_line_rules()) line = replace(line, r);
            line = base_rules(std::move(line));
        }
        out += line;
        if (has_lf) out += '\n';
        at = lf + 1;
    }
    if (!out.empty() && !qvdiag::valid_utf8(out)) out = qvdiag::ansi_to_utf8(out, qvplat::ansi_code_page());
    return out;
}

const std::vector<Rule>& support_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> v;
        v.push_back({regex(R"(((?:rtmps?|srt)://[^/\s"?]+/[^/\s"?]+/)[^\s"]+)", icase), "$1<redacted>"});
        // For a URL with a single path part after the host. The lookahead refuses a part followed
        // by a slash, so the app name kept by the rule above stays.
        v.push_back({regex(R"(((?:rtmps?|srt)://[^/\s"?]+/)[^/\s"?<]+(?=[\s"]|$))", icase), "$1<redacted>"});
        v.push_back({regex(R"((https?://[^/\s"?]+)[/?][^\s"]*)", icase), "$1/<redacted>"});
        v.push_back({regex(R"(\b\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d[ \t]+\d\b)", cs), "<code redacted>"});
        return v;
    }();
    return rules;
}

// Searches from the start each time, since a mark can join with what follows into the secret
// again: with secret d>x, d>xx becomes the mark plus x, which holds d>x once more. The secret must
// not be empty or part of the mark.
void replace_literal_until_gone(std::string& text, std::string_view secret) {
    constexpr std::string_view mark = "<redacted>";
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret))
        text.replace(at, secret.size(), mark);
}


// Ends each chunk after the first newline at least 16 KiB in, but at 64 KiB at the latest. 100 KiB
// with no newline gives ends at 64 and 100 KiB; empty text gives none. Each end lies past its
// start, so the loop advances.
std::vector<std::size_t> old_chunk_ends(std::string_view text) {

    std::vector<std::size_t> ends;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (text.size() - start > chunk_min) {
            const std::size_t lf = text.find('\n', start + chunk_min);
            end = lf == std::string_view::npos ? text.size() : lf + 1;
            end = std::min(end, start + chunk_max);
        }
        ends.push_back(end);
        start = end;
    }
    return ends;
}

}  // namespace

std::string redact_text(std::string_view text) {
    return worker_or_failed([&] { return by_chunks(text, [](std::string c) { return base_rules(std::move(c)); }); });
}

std::string redact_report_text(std::string_view text) {
    return worker_or_failed([&] { return report_lines(text); });
}

std::string redact_support_text(const std::vector<std::string>& secrets, std::string_view text) {
    std::string out = worker_or_failed([&] {
        return by_chunks(text, [](std::string c) {
            c = base_rules(std::move(c));
            for (const Rule& r : support_rules()) c = replace(c, r);
            return c;
        });
    });
    // Over the whole text, so a secret across a chunk's end still goes. A
    // secret that is empty or part of the mark itself would never run out.
    for (const std::string& s : secrets) {
        if (s.empty() || std::string_view("<redacted>").find(s) != std::string_view::npos) continue;
        replace_literal_until_gone(out, s);
    }
    return out;
}

}  // namespace qvdiag_ref
