#pragma once
// The status loop: one session to the paired Streaming PC, a status message
// every 2 s (0.5 s while a sync-cue window is open), the answer published
// into the state, sync requests answered and the link upgraded when both
// sides can.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"
#include "sender/status/sender_state.h"
#include "sender/status/status_message.h"

namespace qvsend {

// What the loop asks of the world; tests put their own.
struct StatusLinkDeps {
    std::function<double()> now;              // performance-counter seconds
    std::function<void(int)> sleep_ms;
    std::function<std::int64_t()> unix_s;     // -1 when unreadable
    std::function<std::string()> read_test_request;  // test-request.txt, at most 31 bytes
    std::function<bool()> anticheat_running;
    std::function<int()> anticheat_probe;
    std::function<void(const std::string&)> line;    // a line for standard output
    std::function<std::uint64_t()> tick_ms;
    std::function<std::int64_t()> unix_ms;
    // Telemetry services; empty functions do nothing.
    std::function<void(bool, std::int64_t)> consent_apply;
    std::function<void(const std::string&, std::int64_t)> sent_save;  // members block, Unix ms
    std::function<std::int64_t()> deleted_mark;
    static StatusLinkDeps real();
};

struct StatusLinkConfig {
    bool card = false;
    bool cue_tag = false;
    int srt_ms = 0;
    std::string inst;
    std::uint64_t previous_crash = 0;  // FILETIME; 0 none
};

class StatusLink {
public:
    StatusLink(qvlink::Pairing pairing, SenderState& st, StatusLinkConfig cfg, StatusLinkDeps deps);
    ~StatusLink();
    StatusLink(const StatusLink&) = delete;
    StatusLink& operator=(const StatusLink&) = delete;

    // The whole loop, until the stop flag or an ended pairing.
    void run();
    // One pass after its sleep; false when the loop must end.
    bool pass();
    // The last message sent (for tests and logs).
    const std::string& last_message() const { return last_message_; }

private:
    void reset();
    void handle_sync(const std::string& answer);
    std::int64_t test_request_value();

    qvlink::Pairing pairing_;
    SenderState& st_;
    StatusLinkConfig cfg_;
    StatusLinkDeps deps_;
    qvlink::Conn conn_;
    qvlink::Sess sess_;
    double next_send_ = 0.0;
    std::int64_t rtt_ = -1;
    bool good_reply_seen_ = false;
    std::int64_t drop_epoch_ = 0;
    bool link_drop_pending_ = false;
    std::int64_t test_baseline_ = 0;
    bool test_read_once_ = false;
    double test_change_time_ = 0.0;
    std::int64_t last_sync_id_ = 0;
    std::int64_t last_stop_id_ = 0;
    std::uint64_t next_telemetry_record_ = 0;
    std::string last_message_;
};

// Starts the loop on its own thread with the real clocks; the caller sets the
// state's stop flag and joins it.
std::thread start_status_link(qvlink::Pairing pairing, SenderState& st, StatusLinkConfig cfg,
                              StatusLinkDeps deps = StatusLinkDeps::real());

}  // namespace qvsend
