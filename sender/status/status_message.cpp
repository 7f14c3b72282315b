/*
 * Turns the sender's values into the JSON text sent over the status link, and turns the answer
 * back into checked values in SenderState. The message, telemetry and acknowledgement builders and
 * the small parsers work on their arguments alone, so they need no lock. publish_answer() and
 * status_link_reset() are the two that change the shared state, and both take status_mu
 * themselves. Numbers from the answer are limited to fixed ranges and lists are rebuilt member by
 * member, so the fragments can be placed into other JSON text.
 */
#include "sender/status/status_message.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "link/protocol_constants.h"
#include "sender/status/status_texts.h"

namespace qvsend {
namespace {

// Quotation mark and backslash escaped, control bytes dropped.
std::string escape(std::string_view t) { return qv::json_escape_drop_ctl(t); }

// A text member of the answer, whole characters only and valid UTF-8.
std::string peer_text(std::string_view answer, std::string_view key, std::size_t max) {
    return whole_utf8(qv::json_field_str_full(answer, key), max);
}

// The object ends at the first closing brace, so it must be flat, without nested objects. The
// result is a view into the answer and is valid only as long as that text; it is empty when the
// object is missing or not closed.
std::string_view card_sync_object(std::string_view answer, std::size_t* start = nullptr) {
    if (answer.size() < 13) return {};
    const std::size_t at = answer.find("\"card_sync\":{");
    if (at == std::string_view::npos) return {};
    const std::size_t open = at + std::strlen("\"card_sync\":");
    const std::size_t close = answer.find('}', open);
    if (close == std::string_view::npos) return {};
    if (start) *start = at;
    return answer.substr(open, close - open + 1);
}

}  // namespace

// Returns the value from 0 to 1000000, -1 when the key is absent and -2 when it is present but not
// such a number.
std::int64_t json_small_int(std::string_view text, std::string_view key) {
    const std::string pat = "\"" + std::string(key) + "\":";
    std::size_t pos = 0;
    while ((pos = text.find(pat, pos)) != std::string_view::npos) {
        // A real key follows an opening brace or a comma. This skips the same text inside an
        // escaped string, where a backslash stands before the quotation mark.
        if (pos > 0 && (text[pos - 1] == '{' || text[pos - 1] == ',')) break;
        ++pos;
    }
    if (pos == std::string_view::npos) return -1;
    std::size_t i = pos + pat.size();
    bool neg = false;
    if (i < text.size() && text[i] == '-') {
        neg = true;
        ++i;
    }
    std::int64_t v = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // Tests before multiplying, so the sum cannot overflow. With v at 922337203685477580 a
        // next digit 7 still fits the 64-bit maximum, and 8 is refused.
        if (v > (std::numeric_limits<std::int64_t>::max() - (text[i] - '0')) / 10) return -2;
        v = v * 10 + (text[i] - '0');
    }
    if (digits == 0) return -2;
    // The digits must run up to a comma, a closing brace or the end of the text, so 1.5 gives -2
    // and not 1.
    if (i < text.size() && text[i] != ',' && text[i] != '}') return -2;
    // A minus sign is accepted only for -0, which counts as 0. That keeps -1 and -2 free as error
    // results.
    if (neg && v != 0) return -2;
    if (v > 1000000) return -2;
    return v;
}

std::int64_t card_sync_request_id(std::string_view answer) {
    const std::string_view obj = card_sync_object(answer);
    if (obj.empty()) return 0;
    const std::int64_t id = qv::json_field_int(obj, "id");
    return id > 0 ? id : 0;
}

// Only a lone 1 counts: "self":1 is true, while "self":10 is false because another digit follows.
// A missing object gives an empty view and so false.
bool card_sync_is_self(std::string_view answer) {
    const std::string_view obj = card_sync_object(answer);
    const std::size_t at = obj.find("\"self\":");
    if (at == std::string_view::npos) return false;
    std::size_t i = at + 7;
    while (i < obj.size() && obj[i] == ' ') ++i;
    return i < obj.size() && obj[i] == '1' && !(i + 1 < obj.size() && obj[i + 1] >= '0' && obj[i + 1] <= '9');
}

// Code 1 starts the sync, 2 refuses with a reason, and 0 means the request is not for this mode
// and gets no reply. The tests run in order, so the first reason that applies is the one reported;
// the busy flag matters only outside card mode.
SyncDecision sync_request_decision(bool card_mode, bool self_request, bool self_stimulus, bool anticheat_refusal,
                                   int anticheat_probe, bool busy) {
    if (card_mode) {
        if (self_request) return {2, "cardmode"};
        if (anticheat_refusal) return {2, "anticheat"};
        return {1, ""};
    }
    if (!self_request) return {0, ""};
    if (anticheat_probe != 0) return {2, "anticheat"};
    if (!self_stimulus) return {2, "window"};
    if (busy) return {2, "busy"};
    return {1, ""};
}

// The reason goes in without escaping, which holds because sync_request_decision() gives only
// plain words. Id 7 refused as busy ends in "id":7,"ok":0,"code":"busy"}.
std::string card_sync_ack(std::int64_t id, const SyncDecision& d) {
    std::string s = "{\"t\":\"card.sync.ack\",\"id\":" + std::to_string(id);
    if (d.code == 1) return s + ",\"ok\":1}";
    return s + ",\"ok\":0,\"code\":\"" + d.reason + "\"}";
}

// Builds a new array with only name, live and err from each entry, so other members are dropped.
// It gives "[]" when the list is absent and takes at most six named entries.
std::string normalise_plats(std::string_view answer) {
    if (answer.size() <= 8) return "[]";
    const std::size_t at = answer.find("\"plats\":[");
    if (at == std::string_view::npos) return "[]";
    const std::size_t from = at + 9;
    const std::size_t end = answer.find(']', from);
    // Without a closing bracket the rest of the text is searched, but only entries with both
    // braces are used.
    const std::string_view arr = answer.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    std::string out = "[";
    int written = 0;
    std::size_t pos = 0;
    while (written < 6) {
        const std::size_t open = arr.find('{', pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = arr.find('}', open);
        if (close == std::string_view::npos) break;
        const std::string_view entry = arr.substr(open, close - open + 1);
        pos = close + 1;
        std::string name = whole_utf8(qv::json_field_str(entry, "name"), 48);
        // A nameless entry is skipped without counting towards the six, and the comma below
        // depends on written, so no stray comma is left.
        if (name.empty()) continue;
        if (written > 0) out += ",";
        out += "{\"name\":\"" + escape(name) + "\",\"live\":" + (qv::json_field_int(entry, "live") == 1 ? "1" : "0") +
               ",\"err\":" + (qv::json_field_int(entry, "err") == 1 ? "1" : "0") + "}";
        ++written;
    }
    return out + "]";
}

// Looks at the first match of the name only. A value outside low to high is refused, not moved to
// the nearest limit; true and false count as 1 and 0.
std::optional<double> json_number_member(std::string_view text, std::string_view name, double low, double high) {
    if (name.size() > 40) return std::nullopt;
    const std::string pat = "\"" + std::string(name) + "\":";
    const std::size_t at = text.find(pat);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + pat.size();
    while (i < text.size() && text[i] == ' ') ++i;
    const std::string_view rest = text.substr(i);
    double v = 0;
    if (rest.substr(0, 4) == "true") v = 1;
    else if (rest.substr(0, 5) == "false") v = 0;
    else {
        // strtod needs a terminated string and a view has no terminator, so up to 64 bytes are
        // copied.
        const std::string buf(rest.substr(0, 64));
        char* end = nullptr;
        v = std::strtod(buf.c_str(), &end);
        if (end == buf.c_str()) return std::nullopt;
    }
    // NaN needs its own test because both range comparisons are false for it, and strtod accepts
    // the word "nan".
    if (std::isnan(v) || v < low || v > high) return std::nullopt;
    return v;
}

// The result is a run of members that each start with a comma, ready to be added inside an object
// that already has a member. It is empty when nothing fits the ranges.
std::string rx_levels_fragment(std::string_view answer) {
    constexpr std::size_t cap = 1024;
    std::string out;
    auto add = [&](const char* name, const char* format, double v) {
        char buf[128];
        std::snprintf(buf, sizeof buf, format, name, v);
        // A member that does not fit is left out whole, so the text never ends in the middle of
        // one. The total stays at 1023 characters or less.
        if (out.size() + std::strlen(buf) < cap) out += buf;  // the buffer keeps its terminator
    };
    // The game level is passed on under another name, and only while the feed is being received.
    if (answer.find("\"feed\":\"receiving\"") != std::string_view::npos)
        if (auto v = json_number_member(answer, "game_db", -120, 20)) add("rx_db", ",\"%s\":%.1f", *v);
    struct Row {
        const char* name;
        bool one_decimal;
        double low, high;
    };
    // The lower limits also decide what is worth passing on: test_pairs below 3, restart_mute_s of
    // 0 and sp_run other than 1 are left out.
    static const Row rows[] = {
        {"rx_chat_db", true, -120, 20},       {"rx_music_db", true, -120, 20},     {"rx_mic_db", true, -120, 20},
        {"card_sync_done", false, 0, 1},      {"card_sync_ms", false, 0, 10000},   {"av_offset_ms", false, -5000, 5000},
        {"disk_free_gb", true, 0, 10000000},  {"low_disk", false, 0, 1},           {"test_offset_ms", false, -5000, 5000},
        {"test_pairs", false, 3, 100000},     {"test_db", false, -120, 20},        {"dc_live_min", false, 0, 10000000},
        {"dc_live_drop", false, 0, 1e12},     {"dc_live_late", false, 0, 1e12},    {"dc_live_moves", false, 0, 1e12},
        {"dc_live_gap_ms", false, 0, 1e9},    {"dc_live_lost_s", false, 0, 1e9},   {"dc_live_dmin", false, 0, 100000},
        {"dc_live_dmax", false, 0, 100000},   {"dc_live_pauses", false, 0, 1e7},   {"dc_live_restart_gap_ms", false, 0, 1e9},
        {"restart_mute_s", false, 1, 60},     {"sp_v", false, 0, 3},               {"sp_point", false, 0, 2},
        {"sp_why", false, 0, 6},              {"sp_ms", false, -5000, 5000},       {"sp_spread_ms", false, 0, 5000},
        {"sp_pairs", false, 0, 1000},         {"sp_conf", false, 0, 2},            {"sp_run", false, 1, 1},
        {qvlink::proto::member_rx_checks.data(), false, 0, 1000000},
    };
    // The output follows the order of the table. With one decimal, -23.456 becomes -23.5; the
    // other rows are rounded to whole numbers.
    for (const Row& r : rows)
        if (auto v = json_number_member(answer, r.name, r.low, r.high))
            add(r.name, r.one_decimal ? ",\"%s\":%.1f" : ",\"%s\":%.0f", *v);
    return out;
}

// Accepts whole numbers from 1 to the 32-bit maximum, which a double holds exactly. Zero is
// refused because the state uses it for no cue.
std::optional<std::uint32_t> cue_number(std::string_view answer) {
    const auto v = json_number_member(answer, "cue", 1, 4294967295.0);
    if (!v || std::floor(*v) != *v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Both fragments must be empty or start with a comma, since they are added as they are. Without
// card mode and with nothing else set, an unsealed session sends
// {"t":"status","apps":"","selfstim":0,"ko":0}.
std::string build_status_message(const StatusMessageInput& in) {
    const bool sealed = in.session_version >= 3;
    std::string m = "{\"t\":\"status\",\"apps\":\"" + escape(in.apps) + "\"";
    if (sealed) m += ",\"brb_v\":1";
    if (in.srt_ms > 0) m += ",\"srt_ms\":" + std::to_string(in.srt_ms);
    if (in.card) m += ",\"card\":1,\"card_layout\":1";
    else m += std::string(",\"selfstim\":") + (in.selfstim ? "1" : "0");
    if (in.cast_id > 0) m += ",\"cast\":" + std::to_string(in.cast_id);
    m += std::string(",\"ko\":") + (in.exclusion_state != 0 ? "1" : "0");
    if (in.cue_tag) m += ",\"cue_tag\":1";
    if (!in.inst.empty()) m += ",\"sinst\":\"" + escape(in.inst) + "\"";
    if (in.stop_requested) m += ",\"sstop\":1";
    m += in.stats_fragment;
    if (in.want_test != 0) m += ",\"want_test\":" + std::to_string(in.want_test);
    if (sealed) m += in.telemetry;
    // The offer of the newer link goes out only on a sealed session that is not yet version 4, and
    // only when that link is enabled here.
    if (sealed && in.session_version != 4 && in.link_v4_enabled) m += ",\"v4c\":1";
    return m + "}";
}

// Negative timings mean not measured and are left out, so a reader can tell them from a real 0.
// Without an epoch the block is empty, and the caller uses that to see that no telemetry was sent.
std::string telemetry_block(const TelemetryInput& in) {
    if (in.epoch <= 0) return {};
    std::string b = ",\"telemetry_epoch\":" + std::to_string(in.epoch) + ",\"capture_card\":" + (in.card ? "1" : "0");
    if (in.rtt_cs >= 0) b += ",\"rtt_cs\":" + std::to_string(in.rtt_cs);
    if (in.link_drop) b += ",\"link_drop\":1";
    if (in.sender_crash > 0) b += ",\"sender_crash\":" + std::to_string(in.sender_crash);
    if (in.encode_current) {
        if (in.encode_cs >= 0) b += ",\"encode_cs\":" + std::to_string(in.encode_cs);
        if (in.late_bp >= 0) b += ",\"late_bp\":" + std::to_string(in.late_bp);
    }
    return b;
}

// The mutex is held for the whole update, so a reader that takes it sees members from one answer
// and not a mix of two.
void publish_answer(SenderState& st, std::string_view answer, const AnswerContext& ctx) {
    std::lock_guard<std::mutex> lock(st.status_mu);
    RxAnswers& rx = st.rx;
    const bool inactive = qv::json_field_str(answer, "feed") == "inactive";
    st.card_audio.store(qv::json_field_int(answer, "card_audio") == 1 ? 1 : 0);
    // Stays -1 when the answer has no such member or the value is outside 0 to 63. That differs
    // from the -2 set by status_link_reset(), which stands for no link.
    int cap = -1;
    if (answer.size() >= 12 && answer.find("\"audio_cap\":") != std::string_view::npos) {
        const std::int64_t v = qv::json_field_int(answer, "audio_cap");
        if (v >= 0 && v <= 63) cap = static_cast<int>(v);
    }
    st.audio_cap.store(cap);
    rx.card_layout = !inactive && json_small_int(answer, "card_layout") == 1;
    // Cleared first, so an object from an earlier answer does not outlive an answer without one or
    // an unsealed session.
    rx.brb.clear();
    // The plain text search saves parsing the whole answer when the member is not there.
    if (ctx.sealed && answer.find("\"brb\"") != std::string_view::npos) {
        const qv::JsonValue tree = qv::json_parse_or_null(answer);
        const qv::JsonValue& brb = tree.get("brb");
        if (brb.is_object()) rx.brb = brb.dump();
    }
    rx.last_reply_time = ctx.reply_time;
    rx.feed = qv::json_field_str(answer, "feed");
    rx.live = qv::json_field_str(answer, "live");
    rx.fps = static_cast<double>(qv::json_field_int(answer, "fps"));
    const double live_s = qv::json_field_double(answer, "live_s");
    rx.live_s = live_s >= 1 ? live_s : 0;
    rx.live_time = ctx.now;
    rx.service = peer_text(answer, "service", 511);
    rx.live_why = peer_text(answer, "live_why", 511);
    rx.recording = qv::json_field_int(answer, "recording") == 1;
    rx.extras = static_cast<int>(std::clamp<std::int64_t>(qv::json_field_int(answer, "extras"), 0, 16));
    // Limited by the extras value stored just above, so the order matters: with extras 3, an
    // extras_live of 5 becomes 3.
    rx.extras_live = static_cast<int>(std::clamp<std::int64_t>(qv::json_field_int(answer, "extras_live"), 0, rx.extras));
    rx.dest_err = peer_text(answer, "dest_err", 200);
    rx.plats = normalise_plats(answer);
    rx.levels = rx_levels_fragment(answer);
    const std::string name = peer_text(answer, "name", 511);
    // An empty name keeps the last known one, and status_link_reset() does not clear it either.
    if (!name.empty()) st.rx_name = name;
    const std::string why = peer_text(answer, "test_why", 220);
    // The reason is stored with the id that was asked for, so it can be matched to its request. An
    // answer without one leaves the earlier reason in place.
    if (ctx.asked_test_id != 0 && !why.empty()) {
        rx.test_why = why;
        rx.test_why_id = ctx.asked_test_id;
        rx.test_why_time = ctx.reply_time;
    }
    const auto cue = cue_number(answer);
    // Each answer with a cue extends the fast window by 3 seconds, and StatusLink::pass() then
    // sends every 0.5 s. If live is "no" but the cue is missing, the window simply runs out and
    // the last cue stays.
    if (ctx.cue_tag && rx.live == "no" && cue) {
        st.cue.store(*cue);
        rx.fast_until = ctx.now + 3.0;
    } else if (rx.live != "no") {
        rx.fast_until = 0.0;
        st.cue.store(0);
    }
}

// The caller must not hold status_mu. The values -1 and -2 are ones publish_answer() never stores
// in these two members, so a lost link differs from any answer. The other answer members, such as
// the last reply time, are kept.
void status_link_reset(SenderState& st) {
    st.telemetry_epoch.store(0);
    std::lock_guard<std::mutex> lock(st.status_mu);
    st.card_audio.store(-1);
    st.audio_cap.store(-2);
    st.rx.card_layout = false;
    st.rx.ctl_link = 0;
}

}  // namespace qvsend
