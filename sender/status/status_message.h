#pragma once
// The status exchange with the Streaming PC: the message this sender sends
// every period, and the readers that take its answer apart. Pure functions;
// the loop that runs the session calls them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sender/status/sender_state.h"

namespace qvsend {

// "key": right after '{' or ','; a value 0..1000000 followed by ',', '}' or
// the end. -2 for a present but bad value, -1 when absent.
std::int64_t json_small_int(std::string_view text, std::string_view key);
// The positive "id" of the "card_sync" object, else 0.
std::int64_t card_sync_request_id(std::string_view answer);
// The "card_sync" object has "self": 1.
bool card_sync_is_self(std::string_view answer);

struct SyncDecision {
    int code = 0;  // 0 nothing, 1 start, 2 refuse
    std::string reason;
};
SyncDecision sync_request_decision(bool card_mode, bool self_request, bool self_stimulus, bool anticheat_refusal,
                                   int anticheat_probe, bool busy);
// {"t":"card.sync.ack","id":N,"ok":1} or {"t":"card.sync.ack","id":N,"ok":0,"code":"reason"}.
std::string card_sync_ack(std::int64_t id, const SyncDecision& d);

// At most 6 named platforms as [{"name":..,"live":0|1,"err":0|1},...].
std::string normalise_plats(std::string_view answer);
// The first "name": (at most 40 characters) read as true/false or a number
// within low..high.
std::optional<double> json_number_member(std::string_view text, std::string_view name, double low, double high);
// The levels and check results copied from the answer, within 1024 bytes.
std::string rx_levels_fragment(std::string_view answer);
// A whole "cue" number 1..4294967295.
std::optional<std::uint32_t> cue_number(std::string_view answer);

// What goes into one status message.
struct StatusMessageInput {
    std::string apps;           // the extra tracks' titles joined by '|'
    int session_version = 0;    // 2, 3 or 4
    int srt_ms = 0;
    bool card = false;
    bool selfstim = false;
    std::int64_t cast_id = 0;
    int exclusion_state = 0;
    bool cue_tag = false;
    std::string inst;
    bool stop_requested = false;
    std::string stats_fragment;
    std::int64_t want_test = 0;  // 0: no test asked
    std::string telemetry;      // the telemetry member block (starts with a comma), or empty
    bool link_v4_enabled = false;
};
std::string build_status_message(const StatusMessageInput& in);

struct TelemetryInput {
    std::int64_t epoch = 0;
    bool card = false;
    std::int64_t rtt_cs = -1;
    bool link_drop = false;
    std::uint64_t sender_crash = 0;  // 0: none (or withheld)
    bool encode_current = false;     // the encode values belong to this epoch and are recent
    std::int64_t encode_cs = -1;
    std::int64_t late_bp = -1;
};
std::string telemetry_block(const TelemetryInput& in);

// What the loop knows about the exchange when it publishes an answer.
struct AnswerContext {
    bool sealed = false;
    double reply_time = 0.0;  // performance-counter seconds
    double now = 0.0;
    std::int64_t rtt = -1;    // the loop's measurement for this pass
    bool cue_tag = false;
    std::int64_t asked_test_id = 0;
};
// Publishes an accepted answer into the link part of the state.
void publish_answer(SenderState& st, std::string_view answer, const AnswerContext& ctx);
// The link-loss reset of the shared values.
void status_link_reset(SenderState& st);

}  // namespace qvsend
