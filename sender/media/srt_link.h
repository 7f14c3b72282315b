#pragma once
// The media connection: the first dial with its retry loop, the thread that
// dials again after the link dropped, and the target check that keeps the
// stream inside the allowed address ranges. The stop signals, the status
// file and the status flags belong to the sender's run; they come in as
// hooks and shared atomics so this file stays testable on its own.
#include <atomic>
#include <functional>
#include <string>

#include "link/pairing.h"
#include "sender/start/encoder.h"
#include "sender/status/sender_state.h"

namespace qvsender {

// A write to a receiver that vanished fails only once the SRT connection has
// heard nothing from it for libsrt's peer-idle time-out, 5 s. FFmpeg's srt://
// protocol has no option for that time-out (the URL's peer_idle_timeout is
// not read), so libsrt's default is the one in force.
inline constexpr int srt_silence_before_write_error_s = 5;

// The process's own stop, retry and sending flags as the link code sees
// them: views of the sender's state, never copies, so a stop set anywhere
// ends the dial, the writer and the loop alike, and the status file shows
// what the dial does while it does it.
struct LinkFlags {
    explicit LinkFlags(qvsend::SenderState& st)
        : stop(st.stop), stop_requested(st.stop_requested), retry(st.retry), mic_active(st.mic_sending), cue(st.cue) {}
    std::atomic<bool>& stop;
    std::atomic<bool>& stop_requested;
    std::atomic<bool>& retry;
    std::atomic<bool>& mic_active;
    std::atomic<std::uint32_t>& cue;
};

// What the run lends the link code.
struct LinkHooks {
    std::function<bool()> stop_event;                 // the stop event is signalled
    std::function<bool(bool forced)> stop_file;       // the stop-request file asks to stop (rate-limited unless forced)
    std::function<void()> write_status;               // write the sender status file
    std::function<void()> join_status_thread;
    std::function<void(bool)> set_sending;            // under the status lock
    std::function<void(bool)> set_reconnecting;       // under the status lock
    std::function<void()> start_dial_ticker;          // refresh and write the status every 500 ms
    std::function<void()> stop_dial_ticker;
    std::function<double()> now;                      // performance-counter seconds
    std::function<void(int ms)> sleep_ms;
};

// A dial attempt: 0 or an FFmpeg error; the connection goes into *slot.
using DialAttempt = std::function<int(AVIOContext** slot, const std::string& url, const std::string& passphrase)>;

struct DialParams {
    std::string passphrase;        // empty: none
    bool paired_target = false;    // --to-rx: the pairing is checked before each attempt
    qvlink::Pairing pairing;
    std::string url;
    bool retry = false;
    double run_length = 0;         // --seconds; above 0 limits the first dial
    std::string display_name;      // the Streaming PC's name for the lines
    DialAttempt attempt;           // empty: avio_open2 with the passphrase in the options

    DialParams() = default;
    DialParams(const DialParams&) = default;
    DialParams& operator=(const DialParams&) = default;
    DialParams(DialParams&&) = default;
    DialParams& operator=(DialParams&&) = default;
    // Every copy zeroes its passphrase when it goes.
    ~DialParams();
};

// The pairing is valid, its host a dotted IPv4 address inside the link
// ranges (loopback, 10/8, 172.16/12, 192.168/16, 100.64/10).
bool target_allowed(const qvlink::Pairing& p);

// Target check (for a paired target) and one attempt; AVERROR(ETIMEDOUT)
// without touching the network when the check fails.
int dial_once(const DialParams& params, AVIOContext** slot);

// The URL up to its first "?" (what lines may show).
std::string url_for_lines(const std::string& url);

// 1 connected (*slot holds it); 6 gave up; 12 stopped by a request; 0
// stopped by the flag without a request.
int dial_output(const DialParams& params, AVIOContext** slot, LinkFlags& flags, const LinkHooks& hooks,
                const Lines& lines);

// Thread body after a write failure: closes the saved connection, dials
// until it connects (publishing into `fresh`) or the sender stops.
void reconnect_output(DialParams params, AVIOContext* saved, std::atomic<AVIOContext*>& fresh, LinkFlags& flags,
                      const LinkHooks& hooks, const Lines& lines);

}  // namespace qvsender
