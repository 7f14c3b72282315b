/*
 * Asks the slots for their pieces, checks the ones that arrive as ready JSON text, and joins
 * everything by hand into one string. Pairing, send sound and the tray snapshot are read first,
 * because later slots are given the pairing or the StateContext built from that snapshot. Whole
 * blocks go through the checking helpers, which share one memory per thread. Blocks that bring
 * their own member names must also avoid the fixed names and those of fragments accepted earlier
 * in the same document. A slot that is unset or throws costs its own value, not the document.
 */
#include "web/state_doc.h"

#include <cstdint>
#include <vector>

#include "common/caught.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "common/json/json_check.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "platform/system/system_look.h"
#include "web/lan_address.h"

namespace qvweb {

namespace {

// The sender status file is at most 8191 bytes plus its spliced lease; far
// more than that is not a status file.
constexpr std::size_t max_status_bytes = 1 << 20;
// A larger block is written as its empty value without being parsed.
constexpr std::size_t max_block_bytes = 1 << 20;
// A valid text above this is still sent, but checked on each poll. With 12 blocks the memory holds
// at most 12 * 64 KiB = 768 KiB of text per thread.
constexpr std::size_t max_remembered_bytes = 64 << 10;

// The fallback also fixes the result type, so callers pass std::string("{}") and not a bare
// literal, which would make the type const char*.
template <typename F, typename... A>
auto ask(const F& fn, auto fallback, A&&... args) -> decltype(fallback) {
    if (!fn) return fallback;
    try {
        return fn(std::forward<A>(args)...);
    } catch (...) {
        qv::log_caught("state document");
        return fallback;
    }
}

// The blocks each document carries, for the checks' memory below.
enum class Block { camera, mic_mix, inputs, prefs, update, roles, exclude, tone, musiccheck, streamtest, card, status, count };

// The blocks are checked, not parsed: the document carries them as they are.
// Most of them read the same from one poll to the next, so the text last
// found valid for each block is kept per thread (connection threads live on)
// and an equal text is not checked again.
struct CheckedBlock {
    // Without this flag the initial empty text would equal an empty block, which would then pass
    // as checked.
    bool valid = false;
    std::string text;
    std::vector<std::string> keys;  // a fragment's member names
};
thread_local CheckedBlock t_checked[static_cast<std::size_t>(Block::count)];

CheckedBlock& checked(Block b) { return t_checked[static_cast<std::size_t>(b)]; }

// Only the text is compared, not the kind it was checked for. Each Block therefore has to stay
// with one checking helper: a text remembered as an object would otherwise pass as an array.
bool remembered(Block b, std::string_view text) {
    const CheckedBlock& c = checked(b);
    return c.valid && c.text == text;
}

// Called only after a check succeeded, so a bad text leaves the last valid one in place. An
// oversized text drops the entry instead, and whatever comes next is checked afresh.
void remember(Block b, std::string_view text, std::vector<std::string> keys = {}) {
    CheckedBlock& c = checked(b);
    if (text.size() > max_remembered_bytes) {
        c.valid = false;
        return;
    }
    c.valid = true;
    c.text.assign(text);
    c.keys = std::move(keys);
}

bool is_json_kind(Block b, std::string_view text, std::size_t limit, qv::JsonKind want) {
    if (remembered(b, text)) return true;
    qv::JsonKind kind;
    // The order matters: kind starts uninitialised and is read only once json_check has succeeded,
    // and the size test keeps a huge text away from the parser.
    if (text.size() > limit || !qv::json_check(text, &kind) || kind != want) return false;
    remember(b, text);
    return true;
}

// The kind counts as well as the syntax: "[1]" is valid JSON but comes out as "{}".
std::string object_or_empty(Block b, const std::string& text) {
    return is_json_kind(b, text, max_block_bytes, qv::JsonKind::object) ? text : "{}";
}

std::string array_or_empty(Block b, const std::string& text) {
    return is_json_kind(b, text, max_block_bytes, qv::JsonKind::array) ? text : "[]";
}

// Takes JSON of any kind, so an array or a number passes unchanged; only malformed or oversized
// text becomes "{}".
std::string json_or_empty(Block b, const std::string& text) {
    if (remembered(b, text)) return text;
    if (text.size() > max_block_bytes || !qv::json_check(text)) return "{}";
    remember(b, text);
    return text;
}

// The document's own member names; a block's members must not repeat them.
constexpr std::string_view fixed_members[] = {
    "cloud_link_available", "cloud_selected", "paired", "live_pc", "host", "link_net", "me", "running",
    "sender_alive", "sender_state", "stop_gen", "tray_run", "spawn_epoch", "spawn", "stop_acks", "resume_disarm",
    "resume_rearm", "stop_durable", "stop_gen_saved", "channels_ok", "camera_send", "legacy_window_tools",
    "mic_mix", "start_error", "sound_paused", "telemetry_notice", "stale", "monitors", "primary_monitor",
    "previous_crash", "autostart", "autostart_available", "sound", "inputs", "prefs", "sender_error", "update",
    "roles_missing", "exclude", "musiccheck", "streamtest", "status"};

// Members that carry their own leading commas: kept only when they read as
// members of an object and name no member the document already has.
std::string fragment_or_empty(Block b, const std::string& text, std::vector<std::string>& taken) {
    std::vector<std::string> keys;
    if (remembered(b, text)) {
        keys = checked(b).keys;
    } else {
        // Checked as the object "{" + members + "}", which must fit the block limit.
        if (text.size() < 2 || text[0] != ',' || text.size() + 1 > max_block_bytes) return {};
        // The leading comma is swapped for a brace: ,"a":1,"b":2 is checked as {"a":1,"b":2} and
        // yields the keys a and b.
        if (!qv::json_check("{" + text.substr(1) + "}", nullptr, &keys)) return {};
        remember(b, text, keys);
    }
    // Done for remembered texts too: whether a name is free depends on the other fragments of this
    // document, not on this text alone.
    for (const std::string& key : keys) {
        for (std::string_view fixed : fixed_members)
            if (key == fixed) return {};
        for (const std::string& t : taken)
            if (key == t) return {};
    }
    // Names are added only for an accepted fragment, so a refused one does not block a later
    // fragment that uses the same name.
    taken.insert(taken.end(), keys.begin(), keys.end());
    return text;
}

// Like the two helpers below it starts with a comma, so it can only follow a member already
// written; the first member of the document and of "sound" are written by hand. The name goes in
// unescaped.
void text_member(std::string& out, std::string_view name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":\"";
    out += qv::json_escape_drop_ctl(value);
    out += '"';
}

// For unsigned values only. A negative int would wrap to a huge number here, so the monitor
// numbers are written with std::to_string directly.
void number_member(std::string& out, std::string_view name, std::uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(value);
}

// Checks nothing: the caller must pass one complete JSON value.
void raw_member(std::string& out, std::string_view name, std::string_view json) {
    out += ",\"";
    out += name;
    out += "\":";
    out += json;
}

}  // namespace

std::string sender_error_text(const TrayControl& t) {
    if (t.liveness != qv::Liveness::gone) return {};
    if (t.exit_missing_parts) return "Missing video parts \xE2\x80\x94 reinstall Quorvane";
    if (t.exit_no_encoder)
        return "This PC's graphics card can't encode video (NVIDIA or AMD needed). Update the graphics driver; "
               "on a laptop, plug in and use the fast graphics";
    if (t.exit_no_window_capture) return "Quorvane needs Windows 10 version 1903 or newer";
    if (t.exit_no_lease)
        return "Quorvane could not start sending: another Quorvane Sender is still running, or its lock file in "
               "your Quorvane folder can't be opened. Restart this PC if it stays.";
    // Gone with none of these flags set also gives no text.
    return {};
}

std::string state_document(const StateSlots& s) {
    // The blocks ask the system many small questions; one look answers them.
    const qvplat::SystemLook look;
    // Gathered without the tray main lock.
    qvlink::Pairing pairing;
    bool cloud_selected = false;
    if (s.current_pairing) {
        try {
            // The slot may have filled part of the pairing before it refused or threw, so both
            // values are reset and the document reads as unpaired.
            if (!s.current_pairing(pairing, cloud_selected)) {
                pairing = qvlink::Pairing();
                cloud_selected = false;
            }
        } catch (...) {
            qv::log_caught("state document: pairing");
            pairing = qvlink::Pairing();
            cloud_selected = false;
        }
    }
    const SendSound sound = ask(s.send_sound, SendSound{});
    // The tray's slot holds the main lock for its snapshot and the resume upkeep.
    const TrayControl t = ask(s.tray_control, TrayControl{});
    const bool legacy = ask(s.legacy_window_tools, false);

    const std::string status = t.status_text.value_or(std::string());
    const bool has_status = t.status_text.has_value();
    // An old status that still says sending 1 does not count as running; text, freshness and the
    // field must all agree.
    const bool running = has_status && t.status_fresh && qv::json_field_int(status, "sending") == 1;
    // Freshness plays no part here: an old but well-formed status is still sent, and "stale":1
    // tells the page its age.
    const bool status_ok = has_status && is_json_kind(Block::status, status, max_status_bytes, qv::JsonKind::object);

    StateContext ctx;
    ctx.status_text = status;
    ctx.running = running;
    ctx.fresh = has_status && t.status_fresh;
    ctx.anticheat_present = ask(s.anticheat_present, false);
    ctx.prefs_json = t.prefs_json;
    ctx.liveness = t.liveness;
    // Points into t, so the context is good only during this call; null means there are no prefs.
    ctx.prefs = t.prefs.has_value() ? &t.prefs : nullptr;

    std::vector<std::string> taken;
    std::string out;
    out.reserve(4096 + status.size());
    out += "{\"cloud_link_available\":";
    out += ask(s.cloud_link_available, false) ? '1' : '0';
    number_member(out, "cloud_selected", cloud_selected ? 1 : 0);
    number_member(out, "paired", pairing.paired ? 1 : 0);
    text_member(out, "live_pc", pairing.paired ? pairing.name : std::string());
    text_member(out, "host", pairing.paired ? pairing.label : std::string());
    text_member(out, "link_net", link_net(pairing, cloud_selected));
    text_member(out, "me", qv::computer_name());
    number_member(out, "running", running ? 1 : 0);
    // Everything except gone counts as alive; sender_state beside it gives the exact word.
    number_member(out, "sender_alive", t.liveness == qv::Liveness::gone ? 0 : 1);
    text_member(out, "sender_state", qv::liveness_name(t.liveness));
    number_member(out, "stop_gen", t.stop_count);
    text_member(out, "tray_run", t.tray_run);
    number_member(out, "spawn_epoch", t.spawn_epoch);
    number_member(out, "spawn", t.spawn);
    out += ",\"stop_acks\":[";
    bool first = true;
    for (const StopAck& a : t.stop_acks) {
        // Only states 1 and 2 have a word in the document. Skipping the others is why the comma
        // follows a flag and not the index: states 0, 1, 2 give two objects and one comma.
        if (a.state != 1 && a.state != 2) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"op\":\"" + qv::json_escape_drop_ctl(a.op) + "\",\"gen\":" + std::to_string(a.gen) +
               ",\"target\":" + std::to_string(a.target) + ",\"state\":\"" + (a.state == 1 ? "done" : "sup") + "\"}";
    }
    out += ']';
    // The members from here to stop_gen_saved appear only when their condition holds, so a reader
    // must accept their absence as the normal case.
    if (t.resume_disarm_failed) text_member(out, "resume_disarm", "failed");
    if (t.resume_rearm_spawn != 0) text_member(out, "resume_rearm", "failed");
    if (t.stop_pending) text_member(out, "stop_durable", "pending");
    if (t.stop_pending && t.gen_failed) number_member(out, "stop_gen_saved", 0);
    number_member(out, "channels_ok", 1);
    // The fragments come in the order camera, tone, card; when two use the same name, the earlier
    // one keeps it and the later one is left out whole.
    out += fragment_or_empty(Block::camera, ask(s.camera_members, std::string(), pairing, cloud_selected), taken);
    number_member(out, "camera_send", 0);
    number_member(out, "legacy_window_tools", legacy ? 1 : 0);
    raw_member(out, "mic_mix", object_or_empty(Block::mic_mix, ask(s.mic_mix, std::string("{}"))));
    const std::string notice = ask(s.tray_notice, std::string());
    if (!notice.empty()) text_member(out, "start_error", notice);
    if (t.sound_paused) number_member(out, "sound_paused", 1);
    number_member(out, "telemetry_notice", t.setup_done ? 0 : 1);
    number_member(out, "stale", ctx.fresh ? 0 : 1);
    // Asked before the primary monitor, whose slot takes this count.
    const int monitors = ask(s.monitors, 1);
    out += ",\"monitors\":" + std::to_string(monitors);
    out += ",\"primary_monitor\":" + std::to_string(ask(s.primary_monitor, 0, monitors));
    raw_member(out, "previous_crash", ask(s.previous_crash, false) ? "true" : "false");
    number_member(out, "autostart", ask(s.autostart_on, false) ? 1 : 0);
    number_member(out, "autostart_available", ask(s.autostart_available, false) ? 1 : 0);
    out += ",\"sound\":{\"desktop\":";
    out += sound.desktop ? '1' : '0';
    text_member(out, "apps", sound.apps);
    out += '}';
    raw_member(out, "inputs", object_or_empty(Block::inputs, t.inputs_json));
    raw_member(out, "prefs", object_or_empty(Block::prefs, t.prefs_json));
    text_member(out, "sender_error", sender_error_text(t));
    raw_member(out, "update", json_or_empty(Block::update, ask(s.update_status, std::string("{}"))));
    // The slot is asked only while running; otherwise the list is empty without a call.
    raw_member(out, "roles_missing", running ? array_or_empty(Block::roles, ask(s.roles_missing, std::string("[]"), ctx)) : "[]");
    raw_member(out, "exclude", object_or_empty(Block::exclude, ask(s.exclude, std::string("{}"), ctx)));
    out += fragment_or_empty(Block::tone, ask(s.test_tone, std::string(), ctx), taken);
    raw_member(out, "musiccheck", object_or_empty(Block::musiccheck, ask(s.musiccheck, std::string("{}"))));
    raw_member(out, "streamtest", object_or_empty(Block::streamtest, ask(s.streamtest, std::string("{}"))));
    out += fragment_or_empty(Block::card, ask(s.streamtest_card, std::string(), ctx), taken);
    raw_member(out, "status", status_ok ? std::string_view(status) : std::string_view("null"));
    out += '}';
    // Wiped only now because link_net and the camera slot still needed the pairing.
    pairing.wipe_secret();
    return out;
}

}  // namespace qvweb
