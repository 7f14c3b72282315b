/*
 * Plays the far end of scene editing against an in-memory model. answer() locks, logs the request
 * with its key blanked, spends at most one armed knob, and otherwise passes the request to
 * handle(), which sends layout changes on to change(). A layout session starts with edit.open,
 * which issues the sid and key that later changes must carry, and each change is numbered one
 * above the last. Closing, revoking, going live, switching scene or starting the virtual camera
 * ends it.
 */
#include "peer/edit_responder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/bytes/hex.h"
#include "common/json/json.h"
#include "common/json/json_quote.h"
#include "link/conn.h"
#include "link/crypto.h"

namespace qvpeer {
namespace {

// The code goes in unescaped, so pass plain words only. closed tells the other side that the
// session it named is over, not just that this request failed.
std::string refused(const std::string& code, bool closed = false) {
    return "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + code + "\"" + (closed ? ",\"closed\":true" : "") + "}";
}

// Gives two digits per byte: edit.open asks for 8 bytes for the sid and 16 for the key, so 16 and
// 32 digits.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (!qvlink::random_bytes(raw.data(), raw.size())) return std::string(bytes * 2, '0');
    return qv::hex_lower(raw);
}

// An empty m.sid means no session is open; without that test a request with an empty sid would
// match it. with_key is false only for reading a scene, where the sid is enough.
bool same_session(const EditModel& m, const qv::JsonValue& v, bool with_key) {
    return !m.sid.empty() && v.get("sid").str() == m.sid && (!with_key || v.get("key").str() == m.key);
}

// The item of an op: the scene must be the adjusted one's collection, the
// item one of its items.
EditItem* find_item(EditScene& s, const qv::JsonValue& id) {
    // Ids are unique only within a scene (the default scenes each have an item 1), so the scene
    // must be found first. The pointer leads into s.items and goes stale when that vector changes.
    std::uint64_t n = 0;
    if (!id.to_uint(n)) return nullptr;
    for (EditItem& i : s.items)
        if (i.id == n) return &i;
    return nullptr;
}

// Only ever lowers ok, so several reads can share one flag that the caller starts as true. A
// number too large for a double, such as 1e999, fails like a non-number.
double number_of(const qv::JsonValue& v, bool& ok) {
    if (!v.is_number()) {
        ok = false;
        return 0;
    }
    try {
        return std::stod(v.text);
    } catch (const std::logic_error&) {
        ok = false;
        return 0;
    }
}

}  // namespace

std::string edit_log_text(const std::string& request) {
    std::string out = request;
    const std::string marker = "\"key\":\"";
    std::size_t at = 0;
    while ((at = out.find(marker, at)) != std::string::npos) {
        const std::size_t begin = at + marker.size();
        const std::size_t end = out.find('"', begin);
        if (end == std::string::npos) break;
        out.replace(begin, end - begin, "[key]");
        // Resumes at the replaced value because the text behind it has moved: a key of 32 digits
        // becomes 5 characters, 27 fewer.
        at = begin;
    }
    return out;
}

EditResponder::EditResponder(EditModel model) : m_(std::move(model)) {}

// answer() calls the log while holding mu_, so the callback must not call back into this object;
// it would deadlock.
void EditResponder::set_log(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ = std::move(log);
}

// Returns a copy, so the caller's snapshot does not follow later requests.
EditModel EditResponder::model() const {
    std::lock_guard<std::mutex> lock(mu_);
    return m_;
}

void EditResponder::set_state(const std::string& state) {
    std::lock_guard<std::mutex> lock(mu_);
    m_.state = state;
    // The new state is stored first so that live() judges it and not the old one.
    if (m_.live()) m_.end_session();
}

bool EditResponder::arm(const std::string& knob, const std::string& type) {
    static const char* known[] = {"silent", "soft-timeout", "seq", "echo-key", "foreign", "overlong"};
    if (std::find(std::begin(known), std::end(known), knob) == std::end(known)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // Knobs add up: two armed for one type are spent by two requests, one each. The type itself is
    // not checked, so a misspelt one just stays armed.
    armed_.emplace(type, knob);
    return true;
}

std::optional<std::string> EditResponder::answer(const std::string& request, std::uint32_t peer_addr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (log_) log_(edit_log_text(request));
    const std::string type = qv::json_parse_or_null(request).get("t").str();
    std::string knob;
    // The exact type goes before "any", and the empty test stops after one. With both armed, an
    // edit.op request spends its own knob and leaves "any" for a later request.
    for (const std::string& t : {type, std::string("any")}) {
        const auto it = armed_.find(t);
        if (it != armed_.end() && knob.empty()) {
            knob = it->second;
            armed_.erase(it);
        }
    }
    if (knob == "silent") return std::nullopt;
    // This and the next refusal return before handle(), so last_seq stays as it was and the same
    // seq can be sent again.
    if (knob == "soft-timeout") return refused("timeout");
    if (knob == "seq") return refused("seq");
    if (knob == "foreign") return std::string("{\"t\":\"dest\",\"list\":[]}");
    if (knob == "overlong") {
        std::string r = "{\"t\":\"edit.applied\",\"v\":1,\"pad\":\"";
        // Leaves room for the two closing characters, so prefix, padding and ending come to
        // exactly 65537 bytes.
        r.append(65537 - r.size() - 2, 'x');
        return r + "\"}";
    }
    std::optional<std::string> reply = handle(type, request, peer_addr);
    // The request has taken full effect by now. The key goes in just before the final brace, and
    // after a request that ended the session there is none left to add.
    if (knob == "echo-key" && reply && reply->size() > 1 && !m_.key.empty())
        reply->insert(reply->size() - 1, ",\"key\":" + qv::json_quote(m_.key));
    return reply;
}

// The order of the branches is the permission check: reads and edit.revoke come first, then the
// active test, then edit.attach, then the grant test, then everything that changes the model. A
// branch moved across a test changes who may use it. The caller holds mu_.
std::optional<std::string> EditResponder::handle(const std::string& type, const std::string& request,
                                                 std::uint32_t peer_addr) {
    const qv::JsonValue v = qv::json_parse_or_null(request);
    EditModel& m = m_;
    if (type == "edit.index") return edit_index_json(m);
    if (type == "edit.items") return edit_items_json(m);
    if (type == "edit.meters") {
        std::uint64_t from = 0;
        (void)v.get("from").to_uint(from);
        // A missing or bad from stays 0. The limit is applied before the cast, so a huge value
        // cannot turn negative; edit_meters_json then limits it to the row count.
        return edit_meters_json(m, v.get("meta").str(), static_cast<int>(std::min<std::uint64_t>(from, 64)));
    }
    if (type == "edit.frame") {
        // The address is tested before the grant, so a peer outside the private ranges gets
        // "remote" whichever way the grant stands.
        if (!qvlink::is_private_address(peer_addr))
            return std::string("{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"remote\"}");
        if (!m.grant) return std::string("{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"off\"}");
        const std::string uuid = v.has("scene") ? v.get("scene").str() : m.program;
        const EditScene* s = m.scene(uuid);
        if (s == nullptr) return refused("gone");
        return "{\"t\":\"edit.frame\",\"v\":1,\"scene\":" + qv::json_quote(s->uuid) + ",\"rev\":" +
               qv::json_quote(m.rev()) + ",\"jpg\":\"" + edit_frame_jpeg(m, *s) + "\"}";
    }
    // Works even while not active. No request handled here sets the grant back to true.
    if (type == "edit.revoke") {
        m.grant = false;
        m.end_session();
        return std::string("{\"t\":\"edit.revoked\",\"v\":1}");
    }
    if (!m.active) return refused("not_active");
    // Lets a client that lost its connection carry on: with last_seq 4 in the answer, its next
    // change is number 5.
    if (type == "edit.attach") {
        if (!same_session(m, v, true)) return refused("session", true);
        return "{\"t\":\"edit.attached\",\"v\":1,\"sid\":" + qv::json_quote(m.sid) +
               ",\"last_seq\":" + std::to_string(m.last_seq) + "}";
    }
    if (!m.grant) return refused("not_allowed");

    // Presses.
    if (type == "edit.switch") {
        EditScene* target = m.scene(v.get("scene").str());
        // The press names the context and program scene it was made against; if either has changed
        // since, it is refused before the target is considered.
        if (v.get("ctx").str() != m.ctx || v.get("program").str() != m.program) return refused("stale");
        if (target == nullptr || !target->can_switch) return refused("gone");
        // Returns before end_session(), so choosing the scene already on program leaves a layout
        // session running.
        if (target->uuid == m.program)
            return "{\"t\":\"edit.switched\",\"v\":1,\"scene\":" + qv::json_quote(target->uuid) + ",\"already\":true}";
        m.program = target->uuid;
        m.end_session();
        return "{\"t\":\"edit.switched\",\"v\":1,\"scene\":" + qv::json_quote(target->uuid) + ",\"already\":false}";
    }
    if (type == "edit.mute" || type == "edit.volume") {
        if (v.get("ctx").str() != m.ctx) return refused("stale");
        for (EditAudio& a : m.audio) {
            if (a.uuid != v.get("source").str()) continue;
            if (type == "edit.mute") {
                a.muted = v.get("muted").text == "true";
            } else {
                bool ok = true;
                const double db = number_of(v.get("db"), ok);
                // Both ends are allowed, and a value outside leaves the fader alone. The cast
                // drops the fraction towards zero: -6.7 is stored as -6.
                if (!ok || db < -100 || db > 20) return refused("range");
                a.db = static_cast<int>(db);
            }
            return "{\"t\":\"edit.applied\",\"v\":1,\"req\":" + qv::json_quote(v.get("req").str()) + "}";
        }
        return refused("gone");
    }
    if (type == "edit.eye") {
        if (v.get("ctx").str() != m.ctx) return refused("stale");
        EditScene* s = m.scene(v.get("scene").str());
        EditItem* item = s ? find_item(*s, v.get("item")) : nullptr;
        // The id and the source must both match, so an id that now belongs to another source is
        // not toggled by mistake.
        if (item == nullptr || item->source != v.get("source").str()) return refused("gone");
        item->visible = v.get("on").text == "true";
        ++m.n;
        return "{\"t\":\"edit.eyeset\",\"v\":1,\"item\":" + std::to_string(item->id) +
               ",\"on\":" + (item->visible ? "true" : "false") + "}";
    }
    if (type == "edit.vcam") {
        if (v.get("ctx").str() != m.ctx) return refused("stale");
        const bool on = v.get("on").text == "true";
        // Compared before vcam_on is overwritten; afterwards the two would be equal each time.
        const bool already = m.vcam_on == on;
        m.vcam_on = on;
        // A running virtual camera locks the layout.
        if (on && !already) m.end_session();
        return std::string("{\"t\":\"edit.vcamset\",\"v\":1,\"on\":") + (on ? "true" : "false") +
               ",\"already\":" + (already ? "true" : "false") + "}";
    }

    // The layout session.
    if (type == "edit.open") {
        if (m.live()) return refused("live");
        if (m.vcam_on) return refused("output");
        // Opening replaces a session still held by someone else: its sid and key stop working, and
        // numbering restarts so that the first change is seq 1.
        m.end_session();
        m.sid = random_hex(8);
        m.key = random_hex(16);
        return "{\"t\":\"edit.open\",\"v\":1,\"sid\":" + qv::json_quote(m.sid) + ",\"key\":" +
               qv::json_quote(m.key) + ",\"rev\":" + qv::json_quote(m.rev()) + "}";
    }
    if (type == "edit.scene") {
        if (!same_session(m, v, false)) return refused("session", true);
        const EditScene* s = m.scene(v.get("scene").str());
        if (s == nullptr) return refused("gone");
        if (!s->editable) return refused("not_allowed");
        return edit_scene_json(m, *s);
    }
    if (type == "edit.close") {
        if (!same_session(m, v, true)) return refused("session", true);
        m.end_session();
        return std::string("{\"t\":\"edit.closed\",\"v\":1}");
    }
    if (type == "edit.op" || type == "edit.undo") return change(type, request);
    // Unknown types get here only when active and granted; otherwise they meet not_active or
    // not_allowed first.
    return refused("bad_field");
}

// Applies one numbered change or undo. The session and number are checked first and those refusals
// leave no trace; once the number is accepted it is used up, whether the change succeeds or not.
std::string EditResponder::change(const std::string& type, const std::string& request) {
    EditModel& m = m_;
    const qv::JsonValue v = qv::json_parse_or_null(request);
    if (!same_session(m, v, true)) return refused("session", true);
    std::uint64_t seq = 0;
    if (!v.get("seq").to_uint(seq)) return refused("bad_field");
    const auto s = static_cast<std::int64_t>(seq);
    // Repeats the stored answer without applying the change twice. Straight after edit.open
    // last_seq is 0 and no reply is stored, so seq 0 is not taken for a resend and gets "seq".
    if (s == m.last_seq && !m.last_reply.empty()) return m.last_reply;  // a resend
    if (s != m.last_seq + 1) return refused("seq");
    // A stale request with seq 5 also uses up 5: sent again it gets the same refusal, and the next
    // change must be 6.
    m.last_seq = s;

    std::string reply;
    if (m.live()) {
        reply = refused("live", true);
        m.end_session();
        // Returns directly, because storing the reply below would put it into the session just
        // cleared.
        return reply;
    }
    // Covers undo as well: both must be based on the revision the model has now.
    if (v.get("base_rev").str() != m.rev()) {
        reply = refused("stale");
    } else if (type == "edit.undo") {
        if (!m.undo) {
            reply = refused("undo_blocked");
        } else {
            EditScene* target = m.scene(m.undo->uuid);
            // Puts the whole scene back from the snapshot. There is one level only, so a second
            // undo in a row gets undo_blocked, and n still goes up because this is a change too.
            if (target != nullptr) *target = *m.undo;
            m.undo.reset();
            ++m.n;
            reply = "{\"t\":\"edit.applied\",\"v\":1,\"rev\":" + qv::json_quote(m.rev()) + ",\"can_undo\":false}";
        }
    } else {
        const qv::JsonValue& op = v.get("op");
        const std::string kind = op.get("type").str();
        EditScene* scene = m.scene(op.get("scene").str());
        EditItem* item = scene ? find_item(*scene, op.get("item")) : nullptr;
        if (kind != "item.transform" && kind != "item.visible" && kind != "item.reorder") {
            reply = refused("bad_field");
        } else if (item == nullptr) {
            reply = refused("gone");
        } else if (!scene->editable) {
            reply = refused("not_allowed");
        } else if (item->locked && kind == "item.transform") {
            reply = refused("locked");
        } else {
            // Taken before anything is touched, but made the undo step only on success, so a
            // refused change keeps the earlier undo.
            EditScene before = *scene;
            bool ok = true;
            if (kind == "item.transform") {
                const double x = number_of(op.get("pos").get("x"), ok);
                const double y = number_of(op.get("pos").get("y"), ok);
                // Both coordinates are read and checked before either is stored, so a bad y does
                // not leave the item half moved.
                if (ok && (std::fabs(x) > 100000 || std::fabs(y) > 100000)) {
                    reply = refused("range");
                } else if (ok) {
                    item->x = x;
                    item->y = y;
                }
            } else if (kind == "item.visible") {
                ok = op.get("on").is_literal();
                if (ok) item->visible = op.get("on").text == "true";
            } else {
                std::uint64_t index = 0;
                ok = op.get("index").to_uint(index);
                if (ok && index >= scene->items.size()) {
                    reply = refused("range");
                } else if (ok) {
                    // item points into the vector, so it is copied before the erase. The index is
                    // the final position: in A, B, C, moving A to 2 leaves B, C and inserts at the
                    // end, giving B, C, A.
                    const EditItem moved = *item;
                    scene->items.erase(scene->items.begin() + (item - scene->items.data()));
                    scene->items.insert(scene->items.begin() + static_cast<std::ptrdiff_t>(index), moved);
                }
            }
            // A malformed field outranks the rest; a reply already set here is a range refusal,
            // and an empty one means the change was made.
            if (!ok) {
                reply = refused("bad_field");
            } else if (reply.empty()) {
                m.undo = std::move(before);
                // Raised before the reply is built, so the rev sent back is the one the next
                // change must give as base_rev.
                ++m.n;
                reply = "{\"t\":\"edit.applied\",\"v\":1,\"rev\":" + qv::json_quote(m.rev()) + ",\"can_undo\":true}";
            }
        }
    }
    // Refusals are stored too, so a resend of one gets the same words.
    m.last_reply = reply;
    return reply;
}

}  // namespace qvpeer
