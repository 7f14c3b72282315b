#pragma once
// The link machinery both check runners share: one sealed control-link
// session per run, one request and its reply at a time, and the process-wide
// check id counter.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"

namespace qvchecks {

// How long the first request of a run (check.prepare) and every later one
// wait for their reply.
inline constexpr int first_reply_wait_ms = 3000;
inline constexpr int reply_wait_ms = 12000;

// One per runner, reached by every link hook of that runner.
struct LinkState {
    qvlink::Conn conn;
    qvlink::Sess sess;
    qvlink::Pairing pairing;
    std::int32_t outcome = 0;     // of the last qvlink::open_session
    bool was_paired = true;       // the pairing was paired when the last connect began
    std::int32_t reply_wait_ms = qvchecks::reply_wait_ms;
};

// The runner's link hooks; unit tests replace them with a scripted transport.
struct LinkHooks {
    std::function<bool(std::string& text)> connect;
    std::function<std::string()> failure_key;
    std::function<void(int ms)> set_reply_wait;
    std::function<bool(const std::string& request, std::string& reply)> send_and_wait;
    std::function<void()> close;
    std::function<void(int ms)> sleep_ms;
    std::function<std::uint32_t()> next_request_id;
};

using PairingSource = std::function<qvlink::Pairing()>;
using UnixClock = std::function<std::int64_t()>;

// Connects the check link with a fresh copy of the pairing. Not paired: text
// gets not_paired_text and nothing is sent. A failed handshake leaves text
// empty; the reason is then failure_key's.
bool link_connect(LinkState& st, std::string& text, std::string_view not_paired_text, const PairingSource& pairing);
// One sealed request and its reply within st.reply_wait_ms. False without
// sending when the pairing is not paired or its expiry has passed.
bool link_send_and_wait(LinkState& st, const std::string& request, std::string& reply, const UnixClock& unix_now);
// Closes the socket and wipes the session.
void link_close(LinkState& st);

// Hooks acting on st, with the real pairing, clock and sleep unless given.
LinkHooks make_link_hooks(std::shared_ptr<LinkState> st, std::string not_paired_text, PairingSource pairing = {},
                          UnixClock unix_now = {});

// The reply wait of a request: first_reply_wait_ms for a run's first, else
// reply_wait_ms; a requested wait above 0 and below that replaces it.
int ask_wait_ms(bool first_request, int requested_ms);
// One exchange: sets the wait, clears first_request, sends. False when no
// reply arrived (the runner reports no_answer); the caller parses reply.
bool ask_raw(const LinkHooks& hooks, bool& first_request, const std::string& request, std::string& reply,
             int requested_ms = 0);

// The next check id, shared by every runner of the process: the Unix time in
// seconds when that is above the last id, else the last id + 1.
std::uint32_t next_request_id(const UnixClock& unix_now = {});
// The rule itself.
std::uint32_t next_id_after(std::uint32_t last, std::int64_t unix_now);

}  // namespace qvchecks
