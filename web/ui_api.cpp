/*
 * Answers API requests by walking one ordered table of routes. A row is matched by path, then by
 * method, and its handler either replies or returns nullopt, which sends the request on to the
 * rows below. Start and stop pass through the table twice: the logging row calls ui_api again on
 * the same thread, and in_api_call makes that inner call skip the row and reach the real slot near
 * the end. Rows made with QV_SLOT forward to one slot of the shared ApiSlots, or answer 501 when
 * it is unset.
 */
#include "web/ui_api.h"

#include <array>
#include <optional>

#include "common/caught.h"
#include "common/json/json_fields.h"
#include "common/logs.h"
#include "platform/system/clock.h"
#include "web/http_request.h"
#include "web/state_doc.h"
#include "web/status_ro.h"

namespace qvweb {

std::string ApiRequest::header(std::string_view name) const { return header_value(head, name); }

// One object for the whole process, built on the first call. No lock is taken here, so the slots
// have to be set before requests are answered.
ApiSlots& api_slots() {
    static ApiSlots slots;
    return slots;
}

ApiReply not_in_this_build() { return {501, {}, "{\"error\":\"Not in this build yet\"}", {}}; }

namespace {

// Set while this thread's action-log wrapper runs, so its inner call of
// ui_api is not logged again.
thread_local bool in_api_call = false;

ApiReply literal(int status, std::string_view body) { return {status, {}, std::string(body), {}}; }
ApiReply wrong_method() { return literal(405, "{\"error\":\"method\"}"); }
ApiReply unknown_path() { return literal(404, "{\"error\":\"path\"}"); }
ApiReply plain_ok() { return literal(200, "{\"ok\":1}"); }

enum class Method { get, post, any, get_or_post, not_post };
// What a row does when the path fits but the method does not. ui_api tests only for wrong_method;
// none is treated just like falls_through.
enum class Other { wrong_method, falls_through, none };

using Handler = std::optional<ApiReply> (*)(const ApiSlots&, const ApiRequest&);

struct Row {
    Method method;
    bool prefix;
    std::array<std::string_view, 4> paths;  // unused entries are empty
    Other other;
    Handler answer;
};

// Methods are compared exactly, case included: "get" matches only any and not_post.
bool method_matches(Method m, std::string_view method) {
    switch (m) {
    case Method::get: return method == "GET";
    case Method::post: return method == "POST";
    case Method::any: return true;
    case Method::get_or_post: return method == "GET" || method == "POST";
    case Method::not_post: return method != "POST";
    }
    return false;
}

bool path_matches(const Row& row, std::string_view path) {
    bool any = false;
    for (std::string_view p : row.paths) {
        // Unused entries must be skipped, since every path starts with an empty prefix and a
        // prefix row would then match everything.
        if (p.empty()) continue;
        any = true;
        // The prefix "/api/edit/" takes "/api/edit/x" but not "/api/edit".
        if (row.prefix ? path.starts_with(p) : path == p) return true;
    }
    return !any;  // a row without paths matches every path
}

// The slot is a template argument, so each one gets a plain function of its own whose address fits
// Handler. The 501 for an unset slot is a reply and ends the walk.
template <RouteSlot ApiSlots::*Slot>
std::optional<ApiReply> call_slot(const ApiSlots& s, const ApiRequest& r) {
    const RouteSlot& fn = s.*Slot;
    if (!fn) return not_in_this_build();
    return fn(r);
}

// A reply with "spawn":7 gives " (spawn 7)"; a value below 1 is logged as already running.
std::string spawn_suffix(const std::string& reply) {
    const std::int64_t spawn = qv::json_field_int(reply, "spawn");
    if (spawn >= 1) return " (spawn " + std::to_string(spawn) + ")";
    return " (already running)";
}

// Writes one log line before the real call and one after it, and returns the inner reply
// unchanged.
std::optional<ApiReply> action_log_wrapper(const ApiSlots& s, const ApiRequest& r) {
    // On the inner call the walk goes on to the start or stop row further down.
    if (in_api_call) return std::nullopt;
    in_api_call = true;
    // Clears the flag even when ui_api throws; if it stayed set, later starts and stops on this
    // thread would pass unlogged.
    struct Reset {
        ~Reset() { in_api_call = false; }
    } reset;
    // Cleared before the inner call, so a notice raised by this very action is kept.
    if (s.clear_tray_notice) s.clear_tray_notice();
    auto log = [&](const std::string& line) {
        try {
            if (s.action_log)
                s.action_log(line);
            else
                qv::tray_start_log(line);
        } catch (...) {
            // The action log never changes a reply.
            qv::log_caught("action log");
        }
    };
    const std::string action = action_text(r);
    log(action + ": requested");
    ApiReply reply = ui_api(r);
    const bool is_start = r.path == "/api/start";
    // Any status but 200 counts as refused. With no start slot the line reads "start (app button)
    // window: refused 501 Not in this build yet".
    if (reply.status == 200)
        log(action + ": ok" + (is_start ? spawn_suffix(reply.body) : std::string()));
    else
        log(action + ": refused " + std::to_string(reply.status) + " " + qv::json_field_str(reply.body, "error"));
    return reply;
}

// Its table row has no paths and takes any method, so it sees each request that the rows above
// left unanswered.
std::optional<ApiReply> updater_row(const ApiSlots& s, const ApiRequest& r) {
    static constexpr std::string_view own[] = {"/api/update-state", "/api/update-check", "/api/update-install"};
    // Without an updater only its own three paths get a 501. They would otherwise run on to the
    // catch-all rows and end as 405, or 404 for a POST.
    if (!s.updater) {
        for (std::string_view p : own)
            if (r.path == p) return not_in_this_build();
        return std::nullopt;
    }
    ApiReply reply;
    // The reply counts only when the updater returns true; otherwise whatever it wrote there is
    // dropped and the walk goes on.
    if (s.updater(r, reply)) return reply;
    return std::nullopt;
}

// Its row must stand above the "/api/edit/" row, whose prefix fits these paths too.
std::optional<ApiReply> soundcheck_row(const ApiSlots& s, const ApiRequest& r) {
    if (!s.soundcheck) return not_in_this_build();
    ApiRequest sub = r;
    // The handler sees only the rest: "/api/edit/soundcheck/x" becomes "x", and the bare prefix an
    // empty path. The row's prefix match guarantees that substr stays in range.
    sub.path = r.path.substr(std::string_view("/api/edit/soundcheck/").size());
    return s.soundcheck(sub);
}

// Its row stands above the "/api/preview/" prefix row, so a GET of this path gets 405 and is not
// taken for a preview frame.
std::optional<ApiReply> preview_stop_row(const ApiSlots& s, const ApiRequest&) {
    if (!s.preview_stop) return not_in_this_build();
    s.preview_stop();
    return plain_ok();
}

std::optional<ApiReply> golive_row(const ApiSlots& s, const ApiRequest& r) {
    if (!s.golive) return not_in_this_build();
    // Cancelled before going live, but only once a golive slot is known to exist, so a request
    // that ends in 501 leaves a sound check running.
    if (s.soundcheck_cancel) s.soundcheck_cancel();
    return s.golive(r);
}

std::optional<ApiReply> status_ro_row(const ApiSlots& s, const ApiRequest&) {
    StatusRoRead snap;
    // An unset slot is no 501 here: the default snapshot is written out with status 200.
    if (s.status_ro) snap = s.status_ro();
    // Must be the clock that stamped taken_ms, or the age test in status_ro_state means nothing.
    const std::uint64_t now = s.now_ms ? s.now_ms() : qvplat::tick_count_ms();
    return literal(200, status_ro_json(status_ro_state(snap, now), snap));
}

std::optional<ApiReply> state_row(const ApiSlots& s, const ApiRequest&) {
    return literal(200, state_document(s.state));
}

std::optional<ApiReply> cloud_lists(const ApiSlots&, const ApiRequest&) {
    return literal(404, "{\"error\":\"Cloud PCs are not part of this version.\"}");
}

// Takes all that is left except POST. Rows below it in the table see only POST, so a GET route
// added there would not be reached.
std::optional<ApiReply> wrong_method_row(const ApiSlots&, const ApiRequest&) { return wrong_method(); }
std::optional<ApiReply> unknown_path_row(const ApiSlots&, const ApiRequest&) { return unknown_path(); }

std::optional<ApiReply> mixer_choice(const ApiSlots&, const ApiRequest&) {
    return literal(409, "{\"error\":\"This build doesn't use a mixer app for Desktop.\"}");
}

using M = Method;
using O = Other;
#define QV_SLOT(name) &call_slot<&ApiSlots::name>

// The route table, tried from the top; the first row whose path and method
// match answers. "falls_through": another method goes on to the next rows;
// "wrong_method": another method gets 405.
const Row route_table[] = {
    {M::get, false, {"/api/status-ro"}, O::wrong_method, &status_ro_row},
    {M::post, false, {"/api/start", "/api/stop"}, O::falls_through, &action_log_wrapper},
    {M::any, false, {}, O::none, &updater_row},
    {M::get, false, {"/api/sources"}, O::falls_through, QV_SLOT(sources)},
    {M::any, true, {"/api/edit/soundcheck/"}, O::none, &soundcheck_row},
    {M::any, true, {"/api/edit/"}, O::none, QV_SLOT(edit)},
    {M::any, true, {"/api/brbpic/"}, O::none, QV_SLOT(brbpic)},
    {M::any, false, {"/api/brbslate"}, O::none, QV_SLOT(brbslate)},
    {M::get, false, {"/api/levels"}, O::falls_through, QV_SLOT(levels)},
    {M::get, false, {"/api/local-levels"}, O::falls_through, QV_SLOT(local_levels)},
    {M::get, false, {"/api/window"}, O::falls_through, QV_SLOT(window)},
    {M::get, false, {"/api/window/here"}, O::falls_through, QV_SLOT(window_here)},
    {M::post, false, {"/api/preview/stop"}, O::wrong_method, &preview_stop_row},
    {M::post, false, {"/api/camera-preview"}, O::wrong_method, QV_SLOT(camera_preview)},
    {M::get, true, {"/api/preview/"}, O::falls_through, QV_SLOT(preview_frame)},
    {M::get, false, {"/api/preview"}, O::falls_through, QV_SLOT(preview_remote)},
    {M::get, false, {"/api/dest"}, O::falls_through, QV_SLOT(dest_get)},
    {M::post, false, {"/api/dest"}, O::none, QV_SLOT(dest_set)},
    {M::post, false, {"/api/golive"}, O::falls_through, &golive_row},
    {M::post, false, {"/api/endlive"}, O::falls_through, QV_SLOT(endlive)},
    {M::post, false, {"/api/telemetry/notice"}, O::falls_through, QV_SLOT(telemetry_notice)},
    {M::post, false, {"/api/telemetry/settings"}, O::falls_through, QV_SLOT(telemetry_settings)},
    {M::get, false, {"/api/telemetry/preview"}, O::wrong_method, QV_SLOT(telemetry_preview)},
    {M::get, false, {"/api/telemetry/id"}, O::wrong_method, QV_SLOT(telemetry_id)},
    {M::post, false, {"/api/telemetry/delete"}, O::wrong_method, QV_SLOT(telemetry_delete)},
    {M::get_or_post, false, {"/api/prefs"}, O::wrong_method, QV_SLOT(prefs)},
    {M::any, false, {"/api/musiccheck"}, O::none, QV_SLOT(musiccheck)},
    {M::any, false, {"/api/streamtest"}, O::none, QV_SLOT(streamtest)},
    {M::get, false, {"/api/state"}, O::falls_through, &state_row},
    {M::get, false, {"/api/windows"}, O::falls_through, QV_SLOT(windows)},
    {M::get, false, {"/api/audio-endpoints"}, O::falls_through, QV_SLOT(audio_endpoints)},
    {M::get, false, {"/api/personal-devices"}, O::falls_through, QV_SLOT(personal_devices)},
    {M::get, false, {"/api/audioapps"}, O::falls_through, QV_SLOT(audioapps)},
    {M::any, false, {"/api/exclude-apps"}, O::none, QV_SLOT(exclude_apps)},
    {M::post, false, {"/api/feedback/send"}, O::falls_through, QV_SLOT(feedback_send)},
    {M::any, false, {"/api/diag/bundle", "/api/diag/bundle/preview", "/api/diag/bundle/view", "/api/diag/bundle/save"},
     O::none, QV_SLOT(diag_bundle)},
    {M::get, false, {"/api/diag"}, O::falls_through, QV_SLOT(diag)},
    {M::post, false, {"/api/support-logs"}, O::falls_through, QV_SLOT(support_logs)},
    {M::any, false, {"/api/autostart"}, O::none, QV_SLOT(autostart)},
    {M::get, false, {"/api/cloud/config", "/api/cloud/passes"}, O::falls_through, &cloud_lists},
    {M::not_post, false, {}, O::none, &wrong_method_row},
    {M::post, false, {"/api/cloud/upload-result"}, O::none, QV_SLOT(cloud_upload_result)},
    {M::post, false, {"/api/cloud/select"}, O::none, QV_SLOT(cloud_select)},
    {M::post, false, {"/api/pair"}, O::none, QV_SLOT(pair)},
    {M::post, false, {"/api/personal-pick"}, O::none, QV_SLOT(personal_pick)},
    {M::post, false, {"/api/mic-mix"}, O::none, QV_SLOT(mic_mix)},
    {M::post, false, {"/api/camera-off"}, O::none, QV_SLOT(camera_off)},
    {M::post, false, {"/api/start"}, O::none, QV_SLOT(start)},
    {M::post, false, {"/api/test-tone"}, O::none, QV_SLOT(test_tone)},
    {M::post, false, {"/api/sync-fix"}, O::none, QV_SLOT(sync_fix)},
    {M::post, false, {"/api/fixaudio"}, O::none, QV_SLOT(fixaudio)},
    {M::post, false, {"/api/mixer-choice"}, O::none, &mixer_choice},
    {M::post, false, {"/api/soundpick"}, O::none, QV_SLOT(soundpick)},
    {M::post, false, {"/api/stop"}, O::none, QV_SLOT(stop)},
    {M::post, false, {}, O::none, &unknown_path_row},
};

#undef QV_SLOT

}  // namespace

bool ui_api_at_once(std::string_view method, std::string_view path) {
    return method == "GET" && path == "/api/state";
}

ApiReply ui_api(const ApiRequest& request) {
    const ApiSlots& slots = api_slots();
    for (const Row& row : route_table) {
        if (!path_matches(row, request.path)) continue;
        if (!method_matches(row.method, request.method)) {
            // Ends the walk at once. A path that has a further row for another method therefore
            // needs falls_through in its earlier row.
            if (row.other == Other::wrong_method) return wrong_method();
            continue;
        }
        // An empty result means the handler passed; the next rows are tried as if this one had not
        // matched.
        if (std::optional<ApiReply> reply = row.answer(slots, request)) return std::move(*reply);
    }
    // Not reached: the last two rows take every method.
    return unknown_path();
}

// The form for callers without an HTTP request: the head is not filled in, and of the reply only
// status and body come back.
std::string ui_api(const std::string& method, const std::string& path, const std::string& arg,
                   std::int32_t& status, bool watchdog_restart, bool resume, std::uint64_t restart_spawn) {
    ApiRequest r;
    r.method = method;
    r.path = path;
    // For a GET the argument stands for the query string, for any other method for the body.
    if (method == "GET")
        r.query = arg;
    else
        r.body = arg;
    r.watchdog_restart = watchdog_restart;
    r.resume = resume;
    r.restart_spawn = restart_spawn;
    ApiReply reply = ui_api(r);
    status = reply.status;
    return std::move(reply.body);
}

// Names the action for the log by searching the raw argument, not by parsing it, so a member is
// recognised only when written without spaces, as in "card":1. An argument
// {"stop_gen":3,"whole":1} gives "start (app button) whole screen".
std::string action_text(const ApiRequest& r) {
    if (r.path == "/api/stop") return "stop";
    const std::string& a = r.arg();
    std::string text;
    // The flags go before the argument: a watchdog restart is logged as such even when its
    // argument carries a stop_gen.
    if (r.watchdog_restart)
        text = "start (watchdog restart)";
    else if (r.resume)
        text = "start (resume)";
    else if (a.find("\"stop_gen\"") != std::string::npos)
        text = "start (app button)";
    else
        text = "start (tray menu or --start-sending)";
    // The first hit decides: with both card and display set to 1 the text says capture card. No
    // hit means a window.
    if (a.find("\"card\":1") != std::string::npos)
        text += " capture card";
    else if (a.find("\"whole\":1") != std::string::npos)
        text += " whole screen";
    else if (a.find("\"display\":1") != std::string::npos)
        text += " screen";
    else
        text += " window";
    return text;
}

// Refuses line breaks, double quotes and backslashes, which could end or alter a quoted one-line
// text. An empty text passes.
bool command_text_ok(std::string_view text) { return text.find_first_of("\r\n\"\\") == std::string_view::npos; }

// Changes only A to Z, whatever the locale; bytes of UTF-8 sequences stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A negative number matches nothing, not even itself: -1 and -1 give false, 0 and 0 give true.
bool stop_gen_matches(std::int64_t a, std::int64_t b) { return a >= 0 && a == b; }

}  // namespace qvweb
