/*
 * Writes the request texts and checks the answers by walking a string_view from front to back, one
 * fixed piece at a time. The answers are not parsed as general JSON: another key order, an extra
 * space or a trailing character makes them fail. The eat helpers consume input only on a match,
 * and results are written only after the whole answer has passed. The views handed back point into
 * the caller's answer, so they end when that string is changed or wiped.
 */
#include "checks/soundcheck_msgs.h"

namespace qvsoundplay {

namespace {

bool eat(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// An unsigned 64-bit decimal with no leading zero (beyond "0" itself).
bool eat_u64(std::string_view& s, std::uint64_t& out) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        unsigned d = static_cast<unsigned>(s[n] - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++n;
    }
    // No digits at all fails, and so does "07", while a lone "0" passes. On failure s and out are
    // unchanged.
    if (n == 0 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    out = v;
    return true;
}

bool is_b64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

const char* do_word(ClipDo d) {
    switch (d) {
    case ClipDo::start: return "start";
    case ClipDo::poll: return "poll";
    case ClipDo::get: return "get";
    case ClipDo::cancel: return "cancel";
    }
    return "";
}

// Ties each request to the states that may answer it, so a well-formed answer to a different kind
// of request is still refused.
bool state_allowed(ClipDo d, std::string_view state) {
    switch (d) {
    case ClipDo::start: return state == "capturing";
    case ClipDo::poll: return state == "capturing" || state == "ready" || state == "delivered";
    case ClipDo::get: return state == "chunk";
    case ClipDo::cancel: return state == "discarded";
    }
    return false;
}

}  // namespace

std::string health_request_text() { return "{\"t\":\"edit.soundcheck.health\",\"v\":1}"; }

bool parse_health_answer(std::string_view answer, Lease& out, bool& not_allowed) {
    not_allowed = false;
    std::string_view s = answer;
    Lease l;
    // Parsed into a local lease, so out keeps its old value when a later piece fails. A grant of 0
    // is refused even in the right form.
    if (eat(s, "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":") && eat_u64(s, l.output) &&
        eat(s, ",\"grant\":") && eat_u64(s, l.grant) && eat(s, ",\"media\":") && eat_u64(s, l.media) && s == "}" &&
        l.grant != 0) {
        out = l;
        return true;
    }
    // A refusal is searched for loosely, anywhere in the text, since it does not have the lease's
    // form. Other failures leave not_allowed false.
    not_allowed = answer.find("\"not_allowed\"") != std::string_view::npos ||
                  answer.find("\"code\":\"output\"") != std::string_view::npos;
    return false;
}

std::string clip_request_text(const ClipReq& req) {
    std::string out = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"";
    out += req.clip;
    out += "\",\"do\":\"";
    out += do_word(req.what);
    out += '"';
    if (req.what == ClipDo::get) {
        out += ",\"part\":";
        out += std::to_string(req.part);
    }
    out += '}';
    return out;
}

bool check_clip_reply(std::string_view answer, const ClipReq& req, unsigned* track, std::string_view* state) {
    if (answer.empty() || answer.size() > clip_answer_max) return false;
    std::string_view s = answer;
    if (!eat(s, "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") || !eat(s, req.clip) || !eat(s, "\",\"state\":\""))
        return false;
    std::size_t end = s.find("\",\"track\":");
    // The longest allowed state words, such as "capturing", have 9 characters. The 10 skipped
    // below is the length of the separator just found.
    if (end == std::string_view::npos || end > 9) return false;
    std::string_view word = s.substr(0, end);
    s.remove_prefix(end + 10);
    if (s.empty() || s[0] < '1' || s[0] > '6') return false;
    unsigned digit = static_cast<unsigned>(s[0] - '0');
    s.remove_prefix(1);
    if (!state_allowed(req.what, word)) return false;
    if (req.what == ClipDo::get) {
        std::string head = ",\"part\":" + std::to_string(req.part) + ",\"pcm\":\"";
        // The size is compared first, so the substr and the loop stay within the text: 40000
        // characters and the closing quote and brace make 40002.
        if (!eat(s, head) || s.size() != clip_part_chars + 2 || s.substr(clip_part_chars) != "\"}") return false;
        for (std::size_t i = 0; i < clip_part_chars; ++i)
            if (!is_b64(s[i])) return false;
    } else if (s != "}") {
        return false;
    }
    if (track) *track = digit;
    if (state) *state = word;
    return true;
}

// Counts back from the end, where a checked get answer has its pcm and two closing characters, so
// the header's varying length does not matter.
std::string_view clip_reply_pcm(std::string_view answer) {
    if (answer.size() < clip_part_chars + 2) return {};
    return answer.substr(answer.size() - 2 - clip_part_chars, clip_part_chars);
}

}  // namespace qvsoundplay
