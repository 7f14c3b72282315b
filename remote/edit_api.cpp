// The /api/edit/ routes: the operation table, body checks and the edit.*
// message each operation sends through the session.
#include <array>
#include <string>

#include "common/json/json_quote.h"
#include "remote/edit_args.h"
#include "remote/edit_play.h"

namespace qvedplay {
namespace {

struct OpRow {
    std::string_view name;
    bool get;       // GET, else POST
    bool extended;  // counts only while the extended switch is on
};

// A new operation needs a row here and a branch in dispatch; with the row alone it ends in the 404
// at the end of dispatch.
constexpr std::array<OpRow, 24> op_table = {{
    {"index", true, false},        {"items", true, false},         {"meters", true, false},
    {"frame", true, false},        {"revoke", false, false},       {"open", false, false},
    {"switch", false, false},      {"mute", false, false},         {"volume", false, false},
    {"eye", false, false},         {"vcam", false, false},         {"scene", false, false},
    {"op", false, false},          {"undo", false, false},         {"close", false, false},
    {"sources", false, true},      {"redo", false, true},          {"undo-all", false, true},
    {"checkpoints", false, true},  {"restore", false, true},       {"media-begin", false, true},
    {"media-chunk", false, true},  {"media-end", false, true},     {"media-cancel", false, true},
}};

// An extended operation looks unknown while the switch is off, so api answers 404 for it just as
// for a misspelt name.
const OpRow* find_op(std::string_view op, bool extended) {
    for (const OpRow& row : op_table)
        if (row.name == op && (!row.extended || extended)) return &row;
    return nullptr;
}

std::string q(const std::string& text) { return qv::json_quote(text); }
std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Checks route, method and body size before it takes the lock, so a request refused there neither
// waits for a running operation nor counts as activity. It sets no status of its own on success:
// the caller's value stays unless dispatch changes it.
void Play::api(std::string& reply, const std::string& method, const std::string& path, const std::string& body,
               int& status) {
    constexpr std::string_view prefix = "/api/edit/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        status = 404;
        reply = "{\"error\":\"not found\"}";
        return;
    }
    const std::string op = path.substr(prefix.size());
    const OpRow* row = find_op(op, extended);
    if (row == nullptr) {
        status = 404;
        reply = "{\"error\":\"not found\"}";
        return;
    }
    if (method != (row->get ? "GET" : "POST")) {
        status = 405;
        reply = "{\"error\":\"method\"}";
        return;
    }
    if (body.size() > (op == "media-chunk" ? media_chunk_body_max_bytes : body_max_bytes)) {
        status = 413;
        reply = "{\"error\":\"Request too large.\",\"code\":\"bad_field\"}";
        return;
    }

    // Held through dispatch and the key check, so operations run one after another. One thread
    // cannot lock a std::mutex twice, so nothing called from here may lock mu again.
    std::lock_guard<std::mutex> lock(mu);
    last_activity = now();
    // A reply that ends the session may echo the key just forgotten: both
    // the key held before and the one held after are looked for.
    std::string key_before = key;
    reply = dispatch(op, body, status);
    // An empty key is left out because find reports an empty string at position 0 of any text,
    // which would hold back every reply while no key is held.
    const bool echoed = (!key_before.empty() && reply.find(key_before) != std::string::npos) ||
                        (!key.empty() && reply.find(key) != std::string::npos);
    wipe_text(key_before);
    if (echoed) {
        say("edit reply held back (key)");
        wipe_text(reply);
        // The refusal travels in the body, so the status becomes 200 even if dispatch had set
        // another.
        status = 200;
        reply = edit_refused("timeout");
    }
}

// Runs with mu held by api. A branch with arguments checks them first, then builds its edit.*
// message as text and hands it to request, press or change, which get out to fill. Text values
// pass through q, while flags and numbers are written bare. A failed argument or session check
// returns before the branch sends its message.
std::string Play::dispatch(const std::string& op, const std::string& body, int& status) {
    std::string out;
    const std::string head = "{\"t\":\"edit.";

    if (op == "index" || op == "items") {
        request(out, head + op + "\",\"v\":1}", false);
        return out;
    }
    if (op == "meters") {
        // meters and frame are GET routes whose arguments are read from body as a query. An empty
        // body asks for the meters without meta and from.
        if (body.empty()) {
            request(out, "{\"t\":\"edit.meters\",\"v\":1}", false);
            return out;
        }
        std::string meta;
        int from = 0;
        if (!parse_meters_query(body, meta, from)) return edit_bad_field(status);
        request(out, "{\"t\":\"edit.meters\",\"v\":1,\"meta\":" + q(meta) + ",\"from\":" + std::to_string(from) + "}",
                false);
        return out;
    }
    if (op == "frame") {
        const EditArgs a = parse_edit_query(body, extended);
        if (!a.ok) return edit_bad_field(status);
        // With the extended switch on, a frame belongs to the editing session: sid must match and
        // scene is always sent. With it off, sid is not checked and scene is sent only if it was
        // given.
        if (extended) {
            if (!session_is(a.sid)) return edit_refused("session");
            request(out, "{\"t\":\"edit.frame\",\"v\":1,\"sid\":" + q(sid) + ",\"scene\":" + q(a.scene) + "}", true);
            return out;
        }
        std::string m = "{\"t\":\"edit.frame\",\"v\":1";
        if (!a.scene.empty()) m += ",\"scene\":" + q(a.scene);
        request(out, m + "}", false);
        return out;
    }
    if (op.compare(0, 6, "media-") == 0) return media_upload(op, body, status);

    if (op == "revoke" || op == "open" || op == "checkpoints") {
        if (!parse_edit_args(body, "", "").ok) return edit_bad_field(status);
        if (op == "open")
            open_edit(out);
        else
            request(out, head + op + "\",\"v\":1}", false);
        return out;
    }
    if (op == "restore") {
        const EditArgs a = parse_edit_args(body, "ck", "ck");
        if (!a.ok) return edit_bad_field(status);
        request(out, "{\"t\":\"edit.restore\",\"v\":1,\"ck\":" + q(a.ck) + "}", false);
        return out;
    }

    // Presses.
    if (op == "switch") {
        // All five presses carry the page's ctx and req. switch and vcam also hand press two more
        // strings; mute, volume and eye pass neither.
        const EditArgs a = parse_edit_args(body, "scene,ctx,program,req", "scene,ctx,program,req");
        if (!a.ok) return edit_bad_field(status);
        press(out,
              "{\"t\":\"edit.switch\",\"v\":1,\"scene\":" + q(a.scene) + ",\"ctx\":" + q(a.ctx) +
                  ",\"program\":" + q(a.program) + ",\"req\":" + q(a.req) + "}",
              "edit.switched", "\"already\":false");
        return out;
    }
    if (op == "mute") {
        const EditArgs a = parse_edit_args(body, "source,muted,ctx,req", "source,muted,ctx,req");
        if (!a.ok) return edit_bad_field(status);
        press(out, "{\"t\":\"edit.mute\",\"v\":1,\"source\":" + q(a.source) + ",\"muted\":" + flag(a.muted) +
                       ",\"ctx\":" + q(a.ctx) + ",\"req\":" + q(a.req) + "}");
        return out;
    }
    if (op == "volume") {
        const EditArgs a = parse_edit_args(body, "scene,source,db,ctx,req", "scene,source,db,ctx,req");
        if (!a.ok) return edit_bad_field(status);
        press(out, "{\"t\":\"edit.volume\",\"v\":1,\"scene\":" + q(a.scene) + ",\"source\":" + q(a.source) +
                       ",\"db\":" + std::to_string(a.db) + ",\"ctx\":" + q(a.ctx) + ",\"req\":" + q(a.req) + "}");
        return out;
    }
    if (op == "eye") {
        const EditArgs a = parse_edit_args(body, "scene,item,source,on,ctx,req", "scene,item,source,on,ctx,req");
        if (!a.ok) return edit_bad_field(status);
        press(out, "{\"t\":\"edit.eye\",\"v\":1,\"scene\":" + q(a.scene) + ",\"item\":" + std::to_string(a.item) +
                       ",\"source\":" + q(a.source) + ",\"on\":" + flag(a.on) + ",\"ctx\":" + q(a.ctx) +
                       ",\"req\":" + q(a.req) + "}");
        return out;
    }
    if (op == "vcam") {
        const EditArgs a = parse_edit_args(body, "on,ctx,req", "on,ctx,req");
        if (!a.ok) return edit_bad_field(status);
        press(out,
              "{\"t\":\"edit.vcam\",\"v\":1,\"on\":" + flag(a.on) + ",\"ctx\":" + q(a.ctx) + ",\"req\":" + q(a.req) +
                  "}",
              "edit.vcamset", "\"on\":true,\"already\":false");
        return out;
    }

    // Session-bound operations: the body's sid must name the session held.
    if (op == "scene" || op == "sources") {
        const bool scene = op == "scene";
        const EditArgs a = scene ? parse_edit_args(body, "sid,scene", "sid,scene") : parse_edit_args(body, "sid", "sid");
        if (!a.ok) return edit_bad_field(status);
        // A sid that does not match is refused here, without a message to the Streaming PC.
        if (!session_is(a.sid)) return edit_refused("session");
        std::string m = head + op + "\",\"v\":1,\"sid\":" + q(sid);
        if (scene) m += ",\"scene\":" + q(a.scene);
        request(out, m + "}", true);
        return out;
    }
    if (op == "op" || op == "undo" || op == "redo" || op == "undo-all") {
        const EditArgs a = op == "op"         ? parse_edit_args(body, "sid,base_rev,op", "sid,base_rev,op")
                           : op == "undo-all" ? parse_edit_args(body, "sid", "sid")
                                              : parse_edit_args(body, "sid,base_rev", "sid,base_rev");
        if (!a.ok) return edit_bad_field(status);
        if (!session_is(a.sid)) return edit_refused("session");
        // Copies sid and key now, so the message keeps these values even if change alters the
        // members before it calls build. The copy holds the key and is therefore wiped once change
        // returns.
        std::string sid_key = "\"sid\":" + q(sid) + ",\"key\":" + q(key);
        // Makes the message from the sequence number it is given. The lambdas capture locals by
        // reference, so build must not be kept beyond the call to change.
        Builder build;
        if (op == "op") {
            // a.op goes in unquoted as a JSON value, so it must already be valid JSON when the
            // argument check lets it through.
            build = [&](std::int64_t seq) {
                return "{\"t\":\"edit.op\",\"v\":1," + sid_key + ",\"seq\":" + std::to_string(seq) +
                       ",\"base_rev\":" + q(a.base_rev) + ",\"op\":" + a.op + "}";
            };
        } else if (op == "undo-all") {
            // The name is written out because the message has an underscore where the route has a
            // hyphen, so head + op would not match. This is the one change sent without a
            // base_rev.
            build = [&](std::int64_t seq) {
                return "{\"t\":\"edit.undo_all\",\"v\":1," + sid_key + ",\"seq\":" + std::to_string(seq) + "}";
            };
        } else {
            // Serves both undo and redo, whose messages differ only in the name taken from op.
            build = [&](std::int64_t seq) {
                return head + op + "\",\"v\":1," + sid_key + ",\"seq\":" + std::to_string(seq) +
                       ",\"base_rev\":" + q(a.base_rev) + "}";
            };
        }
        change(out, build);
        wipe_text(sid_key);
        return out;
    }
    if (op == "close") {
        const EditArgs a = parse_edit_args(body, "sid,how", "sid");
        if (!a.ok) return edit_bad_field(status);
        if (!session_is(a.sid)) return edit_refused("session");
        // Gets no sid: the session to close is the one held, which the check above has matched to
        // the body's.
        close_edit(out);
        return out;
    }
    // Not reached: api() lets only known operations through.
    status = 404;
    return "{\"error\":\"not found\"}";
}

}  // namespace qvedplay
