/*
 * Takes a waiting-screen change posted as JSON, has the streaming PC save it and turns the reply
 * into the route's answer. brbslate_api hands ask_sealed to brbslate_set as its hook; from there
 * the body goes through brbslate_check into a SlateReq, through brbslate_message into a link
 * message, and through the hook to the other PC. The request is parsed strictly and unknown keys
 * are refused, while the reply is only searched for the few fields needed. No state is kept
 * between calls.
 */
#include "remote/brbslate.h"

#include <array>

#include "common/bytes/hex.h"
#include "common/json/json_pull.h"
#include "common/json/json_quote.h"
#include "link/ask.h"
#include "link/pair_file.h"
#include "link/session.h"
#include "remote/api_errors.h"

namespace qvremote {
namespace {

// The order is part of the request format, since a preset may be given as an index: 2 picks
// "slate". Names must be lower case here, because brb_preset_name lowers its input before
// comparing.
constexpr std::array<std::string_view, 5> presets = {"classic", "black", "slate", "plum", "forest"};

constexpr const char* txt_too_large = "That waiting screen is too large";
constexpr const char* txt_unreadable = "The waiting screen request was not readable";
constexpr const char* txt_no_preset = "Pick a waiting screen colour first";
constexpr const char* txt_unexpected = "The waiting screen request had something unexpected in it";
constexpr const char* txt_colour = "That colour is not one of the waiting screen colours";
constexpr const char* txt_text = "The waiting screen text was not readable";
constexpr const char* txt_headline = "The headline is too long (60 characters at most)";
constexpr const char* txt_subline = "The subline is too long (90 characters at most)";
constexpr const char* txt_bg = "That waiting screen background is not available";
constexpr const char* txt_fit = "That picture fit is not available";
constexpr const char* txt_wait = "That waiting time is not available";
constexpr const char* txt_wait_values = "That waiting time is not available (right away, 3, 5 or 10 seconds)";
constexpr const char* txt_unpaired = "Link your PCs first. The waiting screen is saved on your streaming PC.";
constexpr const char* txt_old_link =
    "Update Quorvane on both PCs, then link them again. The waiting screen needs the newest link.";
constexpr const char* txt_no_answer =
    "Your streaming PC didn't answer in time. Check that OBS is open there, then try again.";
constexpr const char* txt_old_receiver = "Update Quorvane Receiver on your streaming PC to change the waiting screen.";
// Unlike the texts above, this is a complete JSON answer. It is returned as it stands and must not
// go through api_error_text, which would escape it and wrap it a second time.
constexpr const char* txt_refused =
    "{\"ok\":0,\"error\":\"Your streaming PC could not save the waiting screen. Make sure this PC is the active "
    "gaming PC there, then try again.\"}";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 4 digits followed by ',', '}', whitespace or the end.
bool small_number(qv::JsonCursor& c, int& out) {
    const std::string& t = c.text;
    std::size_t p = c.pos;
    int n = 0, digits = 0;
    // Reads up to five digits, one more than allowed, so that 12345 is seen to be too long. The
    // cap also keeps n far from overflowing.
    while (p < t.size() && is_digit(t[p]) && digits < 5) {
        n = n * 10 + (t[p] - '0');
        ++p;
        ++digits;
    }
    if (digits < 1 || digits > 4) return false;
    // Refuses numbers such as 3.5 or 3e1, whose digits are followed by something else. The cursor
    // moves only after this check, so a refused number leaves it where it was.
    if (p < t.size() && t[p] != ',' && t[p] != '}' && !is_ws(t[p])) return false;
    c.pos = p;
    out = n;
    return true;
}

// Well-formed UTF-8 by lead and continuation bytes (overlong forms pass);
// the count of characters.
bool utf8_chars(std::string_view s, std::size_t& chars) {
    chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t more = 0;
        if (b < 0x80)
            more = 0;
        else if (b >= 0xC0 && b <= 0xDF)
            more = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            more = 2;
        else if (b >= 0xF0 && b <= 0xF7)
            more = 3;
        else
            return false;
        // i is below s.size() here, so the subtraction cannot wrap. A lead byte C3 at the very end
        // needs one more byte and has none, and is refused before the loop below could read past
        // the end.
        if (more > s.size() - i - 1) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if (cb < 0x80 || cb > 0xBF) return false;
        }
        i += more + 1;
        ++chars;
    }
    return true;
}

// Finds "key", then the next colon, then skips spaces: the offset of the value.
std::size_t reply_value_at(std::string_view text, std::string_view key) {
    // The quotes are part of the search, so "v" is not found inside a longer key. The first match
    // in the text wins.
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t k = text.find(quoted);
    if (k == std::string_view::npos) return std::string_view::npos;
    std::size_t p = text.find(':', k + quoted.size());
    if (p == std::string_view::npos) return p;
    ++p;
    while (p < text.size() && text[p] == ' ') ++p;
    // This may equal text.size() when nothing follows the colon. Callers test p >= text.size(),
    // which catches both that and npos.
    return p;
}

}  // namespace

// Returns the preset's lower-case name, so "Slate" gives "slate", or an empty string when the name
// is unknown.
std::string brb_preset_name(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view p : presets)
        if (lower == p) return lower;
    return {};
}

// Walks one flat JSON object key by key. A preset is required; a second preset or showAfter is
// refused, while a repeated headline, subline, bg or fit replaces the earlier one. On failure out
// may be partly filled, so use it only when this returns true.
bool brbslate_check(const std::string& body, SlateReq& out, std::string& error, int& status) {
    out = SlateReq{};
    // A body of exactly brbslate_body_max bytes still passes.
    if (body.size() >= brbslate_body_max + 1) {
        status = 413;
        error = txt_too_large;
        return false;
    }
    // Set up front so that fail only has to supply the text; the status becomes 200 only at the
    // closing brace.
    status = 400;
    auto fail = [&](const char* why) {
        error = why;
        return false;
    };
    qv::JsonCursor c(body);
    c.skip_ws();
    if (c.pos >= body.size() || body[c.pos] != '{') return fail(txt_unreadable);
    ++c.pos;
    c.skip_ws();
    bool have_preset = false, have_wait = false, first = true;
    for (;;) {
        // Tested before the comma, so an empty object gets as far as the missing-preset error.
        // Once a comma has been read, another key has to follow.
        if (c.pos < body.size() && body[c.pos] == '}') {
            ++c.pos;
            c.skip_ws();
            if (c.pos != body.size()) return fail(txt_unreadable);
            if (!have_preset) return fail(txt_no_preset);
            status = 200;
            return true;
        }
        if (!first) {
            if (c.pos >= body.size() || body[c.pos] != ',') return fail(txt_unreadable);
            ++c.pos;
            c.skip_ws();
        }
        first = false;
        std::string key;
        if (!c.string(key)) return fail(txt_unreadable);
        c.skip_ws();
        if (c.pos >= body.size() || body[c.pos] != ':') return fail(txt_unreadable);
        ++c.pos;
        c.skip_ws();

        if (key == "preset") {
            if (have_preset) return fail(txt_unreadable);
            have_preset = true;
            if (c.pos < body.size() && body[c.pos] == '"') {
                std::string v;
                if (!c.string(v)) return fail(txt_unreadable);
                out.preset = brb_preset_name(v);
            } else {
                int index = 0;
                if (!small_number(c, index)) return fail(txt_colour);
                // Indexes 0 to 4 are valid; 5 or more gives an empty name, which the check below
                // turns into the colour error.
                out.preset = index <= 4 ? std::string(presets[static_cast<std::size_t>(index)]) : std::string();
            }
            if (out.preset.empty()) return fail(txt_colour);
        } else if (key == "headline" || key == "subline") {
            std::string v;
            std::size_t chars = 0;
            if (!c.string(v) || !utf8_chars(v, chars)) return fail(txt_text);
            const bool head = key == "headline";
            // The limits count characters, not bytes: a headline of 60 two-byte letters takes 120
            // bytes and still fits.
            if (chars > (head ? 60u : 90u)) return fail(head ? txt_headline : txt_subline);
            (head ? out.headline : out.subline) = v;
            (head ? out.has_headline : out.has_subline) = true;
        } else if (key == "bg" || key == "fit") {
            std::string v;
            if (!c.string(v)) return fail(txt_unreadable);
            if (key == "bg") {
                if (v != "preset" && v != "night" && v != "picture") return fail(txt_bg);
                out.bg = v;
            } else {
                if (v != "fit" && v != "fill") return fail(txt_fit);
                out.fit = v;
            }
        } else if (key == "showAfter") {
            if (have_wait) return fail(txt_unreadable);
            have_wait = true;
            int n = 0;
            if (!small_number(c, n)) return fail(txt_wait);
            if (n != 0 && n != 3 && n != 5 && n != 10) return fail(txt_wait_values);
            out.show_after = n;
        } else {
            return fail(txt_unexpected);
        }
        c.skip_ws();
    }
}

std::string brbslate_message(const SlateReq& r) {
    std::string m = "{\"t\":\"brbslate.set\",\"preset\":\"" + qv::json_escape_min(r.preset) + "\"";
    // The flag, not the text, decides: a headline given as "" is still sent, and one that was not
    // given is left out.
    if (r.has_headline) m += ",\"headline\":\"" + qv::json_escape_min(r.headline) + "\"";
    if (r.has_subline) m += ",\"subline\":\"" + qv::json_escape_min(r.subline) + "\"";
    if (!r.bg.empty()) m += ",\"bg\":\"" + qv::json_escape_min(r.bg) + "\"";
    if (!r.fit.empty()) m += ",\"fit\":\"" + qv::json_escape_min(r.fit) + "\"";
    // 0 is a real choice (right away), so only a negative value counts as not given.
    if (r.show_after >= 0) m += ",\"showAfter\":" + std::to_string(r.show_after);
    return m + "}";
}

// Looks at a single character after the colon, so true or a quoted "1" does not count as a flag.
// out is left unchanged when this returns false.
bool reply_flag01(std::string_view text, std::string_view key, int& out) {
    const std::size_t p = reply_value_at(text, key);
    if (p >= text.size() || (text[p] != '0' && text[p] != '1')) return false;
    out = text[p] - '0';
    return true;
}

// A reply without a readable version counts as version 1. At most three digits are read, so the
// result stays below 1000.
int reply_version(std::string_view text) {
    if (text.size() <= 2) return 1;
    const std::size_t p = reply_value_at(text, "v");
    if (p >= text.size() || !is_digit(text[p])) return 1;
    int n = 0;
    for (std::size_t i = p; i < text.size() && i < p + 3 && is_digit(text[i]); ++i) n = n * 10 + (text[i] - '0');
    return n;
}

// A hash that is missing, unterminated or refused by is_hex64 gives an empty string.
std::string reply_pic_hash(std::string_view text) {
    const std::size_t p = reply_value_at(text, "pic");
    if (p >= text.size() || text[p] != '"') return {};
    const std::size_t end = text.find('"', p + 1);
    if (end == std::string_view::npos) return {};
    const std::string_view hash = text.substr(p + 1, end - p - 1);
    return qv::is_hex64(hash) ? std::string(hash) : std::string();
}

// Failures map to 405 for a wrong method, 413 or 400 for a bad body, 409 when the link or the
// streaming PC's state stands in the way, and 502 when no usable reply came.
std::string brbslate_set(const std::string& method, const std::string& body, int& status,
                         const qvbrbroute::Hook& hook) {
    status = 200;
    if (method != "POST") return api_error_text(status, 405, "method");
    SlateReq req;
    std::string error;
    int code = 400;
    if (!brbslate_check(body, req, error, code)) return api_error_text(status, code, error);
    std::string reply;
    // Cleared so that the Failed case below shows only a text the hook itself has set.
    error.clear();
    switch (hook(brbslate_message(req), reply, error)) {
    case qvbrbroute::Ask::Unpaired:
        return api_error_text(status, 409, txt_unpaired);
    case qvbrbroute::Ask::OldLink:
        return api_error_text(status, 409, txt_old_link);
    case qvbrbroute::Ask::Failed:
        return api_error_text(status, 502, error.empty() ? txt_no_answer : error);
    case qvbrbroute::Ask::Answered:
        break;
    }
    int ok = 0;
    // The marker is 18 characters long, so a shorter reply cannot hold it. It must match exactly,
    // without spaces; a reply lacking it or a 0/1 "ok" is put down to a receiver that is too old.
    if (reply.size() <= 17 || reply.find("\"t\":\"brbslate.ack\"") == std::string::npos ||
        !reply_flag01(reply, "ok", ok))
        return api_error_text(status, 502, txt_old_receiver);
    if (ok == 0) {
        status = 409;
        return txt_refused;
    }
    const int v = reply_version(reply);
    // The version sent back is capped at 3: a reply with version 4 is answered as 3 along with its
    // picture hash, and version 1 gives just {"ok":1}.
    std::string out = "{\"ok\":1";
    if (v >= 3)
        out += ",\"v\":3,\"pic\":\"" + reply_pic_hash(reply) + "\"";
    else if (v == 2)
        out += ",\"v\":2";
    return out + "}";
}

qvbrbroute::Ask ask_sealed(const std::string& request, std::string& reply, std::string& error) {
    {
        // Asked first so that a missing pairing is told apart from a failed request. Validity is
        // read before the wipe, and the wipe comes before the early return, so this copy's secret
        // is cleared on both paths.
        qvlink::Pairing pairing = qvlink::current_pairing();
        const bool valid = pairing.valid();
        pairing.wipe_secret();
        if (!valid) return qvbrbroute::Ask::Unpaired;
    }
    bool old_link = false;
    // Seals the request only for a v3 or v4 session. For another session it returns an empty
    // string and notes the reason in old_link, which outlives the call and lets the last line tell
    // OldLink from Failed.
    const qvlink::RequestBuilder sealed_only = [&](qvlink::Sess& s) {
        if (!s.v3 && !s.v4) {
            old_link = true;
            return std::string();
        }
        return qvlink::seal(s, request);
    };
    if (qvlink::ask_streaming_pc(request, reply, &error, sealed_only)) return qvbrbroute::Ask::Answered;
    return old_link ? qvbrbroute::Ask::OldLink : qvbrbroute::Ask::Failed;
}

std::string brbslate_api(const std::string& method, const std::string& body, int& status) {
    return brbslate_set(method, body, status, ask_sealed);
}

}  // namespace qvremote
