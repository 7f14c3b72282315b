/*
 * Turns a page's go-live or end-stream request into one JSON message, passes it to the supplied
 * ask function and maps the reply to an HTTP status and body. A Go Live body that carries stop_gen
 * is first compared with a snapshot of the sender state, and a mismatch is answered 409 before
 * anything is asked. A failed ask becomes 502, and a reply other than req.ok becomes 409 with its
 * reason.
 */
#include "remote/golive.h"

#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "link/ask.h"

namespace qvremote {
namespace {

std::string error_body(int& status, int code, std::string_view text) {
    status = code;
    return "{\"error\":\"" + qv::json_escape_drop_ctl(text) + "\"}";
}

// The text goes into the JSON unescaped, so callers must pass plain literals, as the ones below
// do.
std::string coded(int& status, std::string_view code, std::string_view text) {
    status = 409;
    return "{\"code\":\"" + std::string(code) + "\",\"error\":\"" + std::string(text) + "\"}";
}

bool alnum_only(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

bool ask_plain(const std::string& request, std::string& reply, std::string& error) {
    return qvlink::ask_streaming_pc(request, reply, &error);
}

std::string golive_api(bool go, const std::string& body, int& status, const GoLiveStateFn& state, const AskFn& ask) {
    status = 200;
    if (qv::json_field_str(body, "confirm") != (go ? "go-live" : "end-stream"))
        return error_body(status, 400, "confirm again");

    std::string feed;
    if (go && body.size() > 9 && body.find("\"stop_gen\"") != std::string::npos) {
        // Without a state function the defaults apply: spawn 0 and liveness gone, which cannot
        // pass the checks below.
        const GoLiveState s = state ? state() : GoLiveState{};
        const std::int64_t gen = qv::json_field_int(body, "stop_gen");
        const std::string run = qv::json_field_str(body, "tray_run");
        std::int64_t spawn = qv::json_field_int(body, "spawn");
        // A spawn below 1 counts as not given and skips the spawn comparison.
        if (spawn < 1) spawn = 0;
        if (run != s.tray_run || gen < 0 || static_cast<std::uint64_t>(gen) != s.stop_count ||
            (spawn != 0 && static_cast<std::uint64_t>(spawn) != s.spawn))
            return coded(status, "canceled", "Go Live canceled: you pressed Stop.");
        if (s.liveness == qv::Liveness::unknown)
            return coded(status, "sender_unknown",
                         "Quorvane can't tell whether your sending is still on. Nothing went live.");
        // The sender must have started since the last Stop: with stop_count 3 and spawn_epoch 2,
        // its start predates the third Stop and is refused.
        if (!(s.liveness == qv::Liveness::alive && s.spawn != 0 && s.spawn_epoch == s.stop_count))
            return coded(status, "not_sending", "Your gaming PC isn't sending. Nothing went live.");
        // The id is spliced into the message unescaped, so one with other characters is left out.
        feed = alnum_only(s.inst) ? s.inst : std::string();
    }

    const std::string message = go ? "{\"t\":\"golive\",\"confirm\":\"go-live\"" +
                                         (feed.empty() ? std::string() : ",\"feed\":\"" + feed + "\"") + "}"
                                   : std::string("{\"t\":\"endlive\",\"confirm\":\"end-stream\"}");
    std::string reply, error;
    if (!ask(message, reply, error)) return error_body(status, 502, error);
    if (qv::json_field_str(reply, "t") == "req.ok") return "{\"ok\":1}";
    const std::string why = qv::json_field_str(reply, "why");
    return error_body(status, 409, !why.empty() ? why : go ? "OBS didn't go live" : "OBS didn't stop");
}

}  // namespace qvremote
