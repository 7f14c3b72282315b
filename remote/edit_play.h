#pragma once
// The remote-editing session with the Streaming PC: one Play per tray holds
// the edit link's state, the layout session (sid, key, sequence numbers) and
// the change whose answer was lost, and answers the /api/edit/ routes.
//
// The key never leaves this object except inside sealed frames: the page's
// copy of edit.open goes without it, and a reply that carries it is held back.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "remote/edit_link.h"

namespace qvedplay {

// Limits of the exchange and of the session.
inline constexpr std::int32_t reply_timeout_ms = 15000;
inline constexpr std::int64_t idle_limit_ms = 60000;
inline constexpr std::size_t reply_max_bytes = 65536;
inline constexpr std::size_t change_max_bytes = 15360;
inline constexpr std::size_t body_max_bytes = 16384;
inline constexpr std::size_t media_chunk_body_max_bytes = 65536;

// {"t":"edit.refused","v":1,"code":"<code>"} (code not escaped: a fixed word).
std::string edit_refused(std::string_view code);
// The "code" string of a reply object; "" when there is none.
std::string edit_refusal_code(std::string_view reply);
// An edit.refused with code "timeout" whose "closed" is not true.
bool edit_is_soft_timeout(std::string_view reply);
// edit.closed, or edit.refused with "closed" true or code "session".
bool edit_is_session_end(std::string_view reply);
// 400 and {"error":"That change can't be made from here.","code":"bad_field"}.
std::string edit_bad_field(int& status);

// Overwrites a text's bytes with zeros and empties it.
void wipe_text(std::string& text);

class Play {
public:
    using Builder = std::function<std::string(std::int64_t seq)>;

    explicit Play(Link* link_in);
    ~Play();
    Play(const Play&) = delete;
    Play& operator=(const Play&) = delete;

    Link* link = nullptr;                         // not owned
    std::function<std::int64_t()> clock;          // ms; now is 0 without one
    std::function<void(const std::string&)> log;  // diagnostic lines
    std::int32_t reply_timeout = reply_timeout_ms;
    std::int64_t idle_limit = idle_limit_ms;
    bool extended = false;  // the extended operations answer 404 while off

    // Guards every member below and the link.
    std::mutex mu;
    bool link_open = false;
    std::string sid;        // 16 lower-case hex, "" without a session
    std::string key;        // 32 lower-case hex
    std::int64_t last_seq = 0;
    std::string unsure_change;  // the whole text of the change whose answer was lost
    std::int64_t unsure_seq = 0;
    std::int64_t last_activity = 0;

    // --- the API (takes the mutex) ---------------------------------------------
    // path is the request path without its query; body the POST body or the
    // GET query. status arrives as 200.
    void api(std::string& reply, const std::string& method, const std::string& path, const std::string& body,
             int& status);

    // --- under the mutex ----------------------------------------------------------
    std::string dispatch(const std::string& op, const std::string& body, int& status);
    std::string media_upload(const std::string& op, const std::string& body, int& status);

    // Why an exchange brought no reply.
    enum class ExchangeErr { ok, not_open, unsent, unanswered, not_edit, too_long };
    // One request and its reply over the open link; the reason (and the link
    // closed, the reason logged) for anything but an edit.* reply of at most
    // 65536 bytes. not_open touches nothing.
    ExchangeErr exchange(const std::string& request, std::string& reply);
    // One step of the idle watchdog: try-locks the mutex and closes a link
    // idle for the limit. True when it closed the link.
    bool idle_tick();

    // open: open (or opened without a session); reattached: reopened and
    // re-attached; failed: out is a refusal; attach_refused: out is the reply
    // and the session is forgotten.
    enum class LinkState { open, reattached, failed, attach_refused };
    LinkState ensure_link(std::string& out);
    std::string attach_message() const;
    // Attaches the open link to the session held (the message wiped after).
    // unanswered: out is a timeout refusal; attached: the unsure change is
    // settled from the reply; refused: out is the reply.
    enum class Attach { unanswered, attached, refused };
    Attach attach(std::string& out);
    void settle_unsure(const std::string& reply);
    void forget_session();
    void request(std::string& out, const std::string& message, bool needs_session);
    void press(std::string& out, const std::string& message, std::string_view expected_type = {},
               std::string_view marker = {});
    void change(std::string& out, const Builder& builder);
    void open_edit(std::string& out);
    void close_edit(std::string& out);

private:
    std::int64_t now() const { return clock ? clock() : 0; }
    void say(const std::string& line) const {
        if (log) log(line);
    }
    // The body's sid names the session held.
    bool session_is(const std::string& body_sid) const { return !sid.empty() && body_sid == sid; }
};

// The tray's one Play: built on first use over a QvLink on the current
// pairing, with its idle watchdog; both end at process exit.
Play& edit_play();

}  // namespace qvedplay
