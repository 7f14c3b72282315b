#pragma once
// Whether a sender is alive, gone or cannot be ruled out, from every piece of
// evidence the tray can read: the sender's stop event (per session), the
// child handle, "sender.lock" held without sharing, and "sender-status.json".
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/process/liveness_state.h"
#include "tray/lock_rank.h"

namespace qv {

inline constexpr std::uint64_t age_unknown = std::numeric_limits<std::uint64_t>::max();

// What one liveness check saw.
struct LivenessEvidence {
    int event = 0;              // 1 the stop event exists, 0 not, -1 cannot tell
    int child = 0;              // 0 no child handle (or it ended), 1 running, 2 the wait failed
    int lock = -1;              // sender.lock: 1 held, 0 free, -1 cannot tell
    std::uint64_t age = age_unknown;
    std::int64_t sending = -1, stop = -1, sess = -1, lk = -1;
    std::int64_t mine = -2;     // this process's session
    std::string inst = "?";
    std::string remembered;     // the remembered unknown sender's instance, "" none
};

struct LivenessDecision {
    Liveness result = Liveness::gone;
    bool forget = false;    // drop the remembered sender
    bool remember = false;  // remember evidence.inst as an unknown sender
};

LivenessDecision decide_liveness(const LivenessEvidence& e);

// Milliseconds since the status text was written: "updated_utc_ms" against
// now_ms (ms since 1601), else "updated_ms" against the tick count; else age_unknown.
std::uint64_t status_age_ms(std::string_view status, std::int64_t now_ms, std::uint64_t tick_ms);

// The status text: "null" for no file (or an empty one); else the file's text
// (at most 8191 bytes, trailing CR/LF removed) with ,"_lease":<write time>
// before the final '}'.
std::string read_sender_status();
std::string status_with_lease(std::string text, std::uint64_t write_time, bool time_known);
std::filesystem::path sender_status_path();
std::string sender_status_inst();

int sender_stop_event_state();
int sender_lock_state();
// The sender runs by its event, or (the event gone) by this tray's child.
bool sender_running();
Liveness sender_liveness();
// The same, handing back the status text it judged by (read_sender_status).
Liveness sender_liveness(std::string& status);
bool sender_status_fresh(std::string_view status, bool alive);
bool sender_status_usable(std::string_view status);
bool sender_sending();
bool stop_acknowledged();
// The pure rule of stop_acknowledged.
bool stop_acknowledged_of(std::string_view status, std::string_view expected_inst, std::int64_t spawn_time_ms);

// The Start's expectation of the sender it spawned and what the status file
// showed of it since.
class SenderSession {
public:
    void expect(std::string_view inst);
    std::string inst();
    void observe(std::string_view inst, std::int64_t seq, bool retry, std::int64_t lease, std::uint64_t now);
    // The freshness rule with the age and tick given.
    bool fresh(std::string_view status, std::uint64_t age, std::uint64_t now);

private:
    InnerMutex lock_;
    std::string expected_;
    std::string observed_;
    std::int64_t seq_ = -1;
    std::int64_t lease_ = -1;
    bool retry_ = false;
    bool seen_ = false;
    std::uint64_t change_ = 0;
};
SenderSession& sender_session();

}  // namespace qv
