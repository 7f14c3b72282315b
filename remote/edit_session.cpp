// The edit session of Play: link (re)opening and re-attaching, numbered
// changes with their resend, and the refusals the tray makes up itself.
#include <string>

#include "common/bytes/hex.h"
#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "platform/keys/crypto.h"
#include "remote/edit_play.h"

namespace qvedplay {
namespace {

// Compared byte for byte, so a reply must have "t" as its first member and no spaces before the
// type.
constexpr std::string_view reply_prefix = "{\"t\":\"edit.";

const char* exchange_err_text(Play::ExchangeErr e) {
    switch (e) {
        case Play::ExchangeErr::ok: return "ok";
        case Play::ExchangeErr::not_open: return "not open";
        case Play::ExchangeErr::unsent: return "the request could not be sent";
        case Play::ExchangeErr::unanswered: return "no reply in time";
        case Play::ExchangeErr::not_edit: return "the reply is not an edit reply";
        case Play::ExchangeErr::too_long: return "the reply is too long";
    }
    return "unknown";
}
// Up to this value a double holds every whole number exactly.
constexpr std::uint64_t max_exact_seq = 9007199254740992ULL;  // 2^53

// Code words longer than this are logged as "?".
constexpr std::size_t max_logged_code = 24;

bool closed_true(const qv::JsonValue& v) {
    const qv::JsonValue& c = v.get("closed");
    return c.is_literal() && c.text == "true";
}

std::string code_of(const qv::JsonValue& v) {
    const qv::JsonValue& c = v.get("code");
    return c.is_string() ? c.text : std::string();
}

}  // namespace

// The zeros must be written before clear, which only resets the length and leaves the old bytes in
// the buffer.
void wipe_text(std::string& text) {
    if (!text.empty()) qvplat::secure_zero(text.data(), text.size());
    text.clear();
}

std::string edit_refused(std::string_view code) {
    return "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + std::string(code) + "\"}";
}

std::string edit_refusal_code(std::string_view reply) { return code_of(qv::json_try_parse(reply)); }

// Soft means that the session still stands but the change may or may not have been made; change()
// then keeps its text for a resend.
bool edit_is_soft_timeout(std::string_view reply) {
    if (!qv::json_is_type(reply, "edit.refused")) return false;
    const qv::JsonValue v = qv::json_try_parse(reply);
    return code_of(v) == "timeout" && !closed_true(v);
}

bool edit_is_session_end(std::string_view reply) {
    if (qv::json_is_type(reply, "edit.closed")) return true;
    if (!qv::json_is_type(reply, "edit.refused")) return false;
    const qv::JsonValue v = qv::json_try_parse(reply);
    return closed_true(v) || code_of(v) == "session";
}

std::string edit_bad_field(int& status) {
    status = 400;
    return "{\"error\":\"That change can't be made from here.\",\"code\":\"bad_field\"}";
}

Play::Play(Link* link_in) : link(link_in) {}

Play::~Play() {
    wipe_text(key);
    wipe_text(unsure_change);
}

// Replies carry no number that ties them to a request; they are matched by order alone. After a
// failure the link is therefore closed, or a late answer would be taken for the reply to the next
// request.
Play::ExchangeErr Play::exchange(const std::string& request, std::string& reply) {
    if (!link_open || link == nullptr) return ExchangeErr::not_open;
    std::string got;
    ExchangeErr why = ExchangeErr::ok;
    if (!link->send(request))
        why = ExchangeErr::unsent;
    else if (!link->recv(got, reply_timeout))
        why = ExchangeErr::unanswered;
    else if (got.size() < reply_prefix.size() || got.compare(0, reply_prefix.size(), reply_prefix) != 0)
        why = ExchangeErr::not_edit;
    else if (got.size() > reply_max_bytes)
        why = ExchangeErr::too_long;
    if (why == ExchangeErr::ok) {
        reply = std::move(got);
        return why;
    }
    // The rejected text may hold the session key, so it is wiped and only the reason is logged.
    wipe_text(got);
    link->close();
    link_open = false;
    say(std::string("edit link dropped: ") + exchange_err_text(why));
    reply.clear();
    return why;
}

bool Play::idle_tick() {
    // A request in progress holds the mutex, so the link is in use and the watchdog skips this
    // step instead of waiting.
    std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || !link_open) return false;
    // With the limit at 60000, activity at 100000 closes the link from 160000 on. sid and key are
    // kept, so the next request can re-attach.
    if (now() - last_activity < idle_limit) return false;
    if (link != nullptr) link->close();
    link_open = false;
    say("edit link closed (idle)");
    return true;
}

std::string Play::attach_message() const {
    return "{\"t\":\"edit.attach\",\"v\":1,\"sid\":" + qv::json_quote(sid) + ",\"key\":" + qv::json_quote(key) + "}";
}

// Every operation that talks to the link passes through here first. A held session must be
// attached again on a new link before anything else is sent.
Play::LinkState Play::ensure_link(std::string& out) {
    if (link_open) return LinkState::open;
    std::string why;
    if (link != nullptr && link->open(why)) {
        link_open = true;
        // Without a session there is nothing to attach, and the link can be used at once.
        if (sid.empty()) return LinkState::open;
        switch (attach(out)) {
            case Attach::unanswered: return LinkState::failed;
            case Attach::attached:
                say("edit attach ok");
                return LinkState::reattached;
            case Attach::refused: break;
        }
        std::string code = edit_refusal_code(out);
        if (code.size() > max_logged_code) code = "?";
        say("edit attach refused code=" + code);
        // The link itself stays open after a refusal, so operations that need no session can still
        // go on over it.
        forget_session();
        return LinkState::attach_refused;
    }
    // An empty or unknown reason, including the case of no link object, counts as unreachable and
    // reaches the page as "timeout".
    if (why != why_old_link && why != why_not_paired) why = why_unreachable;
    say("edit link not opened code=" + why);
    out = edit_refused(why == why_old_link ? "old_link" : why == why_not_paired ? "not_active" : "timeout");
    return LinkState::failed;
}

Play::Attach Play::attach(std::string& out) {
    std::string message = attach_message();
    std::string reply;
    const bool answered = exchange(message, reply) == ExchangeErr::ok;
    // The message contains the key, so it is wiped whether or not an answer came.
    wipe_text(message);
    if (!answered) {
        out = edit_refused("timeout");
        return Attach::unanswered;
    }
    if (qv::json_is_type(reply, "edit.attached")) {
        settle_unsure(reply);
        return Attach::attached;
    }
    out = std::move(reply);
    return Attach::refused;
}

// The Streaming PC's last_seq decides what became of a lost change. If change 7 is unsure, an
// answer of 7 means it was applied and 8 comes next; an answer of 6 means it was not, and 7 is
// used again for a new change.
void Play::settle_unsure(const std::string& reply) {
    const qv::JsonValue v = qv::json_try_parse(reply);
    std::uint64_t n = 0;
    // Without a usable number nothing is settled: the unsure change stays and change() will resend
    // it.
    if (!v.get("last_seq").to_uint(n) || n > max_exact_seq) return;
    const auto seen = static_cast<std::int64_t>(n);
    if (!unsure_change.empty())
        say(std::string("edit unsure change settled: ") + (seen >= unsure_seq ? "applied" : "not applied"));
    wipe_text(unsure_change);
    unsure_seq = 0;
    last_seq = seen;
}

void Play::forget_session() {
    wipe_text(sid);
    wipe_text(key);
    wipe_text(unsure_change);
    last_seq = 0;
    unsure_seq = 0;
}

void Play::request(std::string& out, const std::string& message, bool needs_session) {
    const LinkState r = ensure_link(out);
    if (r == LinkState::failed) return;
    if (needs_session) {
        // out already holds the refusal of the attach.
        if (r == LinkState::attach_refused) return;
        if (sid.empty()) {
            out = edit_refused("session");
            return;
        }
    }
    std::string reply;
    if (exchange(message, reply) != ExchangeErr::ok) {
        out = edit_refused("timeout");
        return;
    }
    // Forgetting comes before out is set, so when the page learns that the session is over, no
    // later request can still use it.
    if (needs_session && edit_is_session_end(reply)) forget_session();
    out = std::move(reply);
}

// Needs no session, so it goes on even after a refused attach, and the refusal in out is then
// overwritten.
void Play::press(std::string& out, const std::string& message, std::string_view expected_type,
                 std::string_view marker) {
    if (ensure_link(out) == LinkState::failed) return;
    std::string reply;
    if (exchange(message, reply) != ExchangeErr::ok) {
        out = edit_refused("timeout");
        return;
    }
    // An empty marker is found in any text, so the type alone then ends the session.
    if (!expected_type.empty() && qv::json_is_type(reply, expected_type) && reply.find(marker) != std::string::npos)
        forget_session();
    out = std::move(reply);
}

// Sends one numbered change, with at most one unsure change outstanding. That one must be settled
// first, since its number may already be taken. The builder may run twice, because a new number
// needs a new text.
void Play::change(std::string& out, const Builder& builder) {
    const LinkState r = ensure_link(out);
    if (r == LinkState::failed || r == LinkState::attach_refused) return;
    if (r == LinkState::reattached) {
        // The link had to be reopened: the page re-reads before changing more.
        out = edit_refused("timeout");
        return;
    }
    if (sid.empty()) {
        out = edit_refused("session");
        return;
    }

    // The same text goes out under the same number. Any answer but a soft timeout settles it, and
    // that answer is dropped unless it ends the session; out then reports on the new change.
    if (!unsure_change.empty()) {
        std::string reply;
        if (exchange(unsure_change, reply) != ExchangeErr::ok || edit_is_soft_timeout(reply)) {
            say("edit unsure change still unanswered");
            out = edit_refused("timeout");
            return;
        }
        last_seq = unsure_seq;
        wipe_text(unsure_change);
        unsure_seq = 0;
        say("edit unsure change answered on retry");
        if (edit_is_session_end(reply)) {
            forget_session();
            out = std::move(reply);
            return;
        }
    }

    // Allows one new try after a "seq" refusal. A second such refusal is handed to the page, so
    // the loop cannot run on.
    bool relearned = false;
    for (;;) {
        const std::int64_t seq = last_seq + 1;
        std::string text = builder(seq);
        // Nothing has been sent yet, so last_seq stays and the number is free for the next change.
        if (text.size() > change_max_bytes) {
            wipe_text(text);
            out = edit_refused("bad_field");
            return;
        }
        std::string reply;
        if (exchange(text, reply) != ExchangeErr::ok) {
            // The change may have arrived although its answer did not, so text and number are kept
            // together and last_seq does not move.
            unsure_change = std::move(text);
            unsure_seq = seq;
            out = edit_refused("timeout");
            return;
        }
        if (edit_is_soft_timeout(reply)) {
            unsure_change = std::move(text);
            unsure_seq = seq;
            out = std::move(reply);
            return;
        }
        wipe_text(text);
        // An answered number counts as used, even when the change was refused.
        last_seq = seq;
        if (!relearned && qv::json_is_type(reply, "edit.refused") && edit_refusal_code(reply) == "seq") {
            // Attaching again on the open link fetches the true last_seq. If 5 was refused and the
            // answer says 8, the next pass builds the change with 9.
            switch (attach(out)) {
                case Attach::unanswered: return;
                case Attach::attached:
                    say("edit seq re-learned");
                    relearned = true;
                    continue;
                case Attach::refused: forget_session(); return;
            }
        }
        if (edit_is_session_end(reply)) forget_session();
        out = std::move(reply);
        return;
    }
}

// The old session is kept until a valid new one has arrived, so a refused or malformed answer does
// not lose it.
void Play::open_edit(std::string& out) {
    if (ensure_link(out) == LinkState::failed) return;
    std::string reply;
    if (exchange("{\"t\":\"edit.open\",\"v\":1}", reply) != ExchangeErr::ok) {
        out = edit_refused("timeout");
        return;
    }
    if (!qv::json_is_type(reply, "edit.open")) {
        out = std::move(reply);
        return;
    }
    qv::JsonValue v = qv::json_try_parse(reply);
    // The raw reply holds the key and is no longer needed once parsed.
    wipe_text(reply);
    const qv::JsonValue& got_sid = v.get("sid");
    const qv::JsonValue& got_key = v.get("key");
    if (!got_sid.is_string() || !got_key.is_string() || !qv::is_hex_of_len(got_sid.text, 16) ||
        !qv::is_hex_of_len(got_key.text, 32)) {
        for (std::size_t i = 0; i < v.keys.size(); ++i)
            if (v.keys[i] == "key") wipe_text(v.items[i].text);
        say("edit open answer malformed");
        out = edit_refused("timeout");
        return;
    }
    // This also drops an unsure change of the old session, whose number means nothing in the new
    // one. got_sid and got_key point into v, so they are copied before v is altered.
    forget_session();
    sid = got_sid.text;
    key = got_key.text;
    last_seq = 0;
    // Wiping comes before erase, which need not clear the memory it gives up. The loop covers
    // every member named "key".
    for (std::size_t i = 0; i < v.keys.size(); ++i)
        if (v.keys[i] == "key") wipe_text(v.items[i].text);
    v.erase("key");
    say("edit session opened");
    out = v.dump();
}

void Play::close_edit(std::string& out) {
    const LinkState r = ensure_link(out);
    if (r == LinkState::failed || r == LinkState::attach_refused) return;
    std::string message = "{\"t\":\"edit.close\",\"v\":1,\"sid\":" + qv::json_quote(sid) +
                          ",\"key\":" + qv::json_quote(key) + ",\"how\":\"keep\"}";
    std::string reply;
    const bool answered = exchange(message, reply) == ExchangeErr::ok;
    wipe_text(message);
    if (!answered) {
        // The session is still held here, so the page can ask to close it again.
        out = edit_refused("timeout");
        return;
    }
    if (qv::json_is_type(reply, "edit.closed") || edit_is_session_end(reply)) {
        forget_session();
        say("edit session closed");
    }
    out = std::move(reply);
}

}  // namespace qvedplay
