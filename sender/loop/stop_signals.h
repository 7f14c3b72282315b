#pragma once
// The ways the tray stops a running sender, and the exit lease that tells it
// a sender is still alive:
// - the named stop event (set once, seen by every later check);
// - "sender-stop-request.txt" naming this sender's status instance;
// - "sender-stop-gen.txt": any change of the generation after the start;
// - "sender.lock", held open for the whole process.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/files/files.h"
#include "platform/process/kernel_objects.h"
#include "sender/status/sender_state.h"

namespace qvsend {

inline constexpr const char* stop_event_name = "Local\\QuorvaneSenderStop";
inline constexpr const char* stop_request_file = "sender-stop-request.txt";
inline constexpr const char* stop_gen_file = "sender-stop-gen.txt";
inline constexpr const char* lease_file = "sender.lock";

// The clocks the checks use; tests put their own.
struct StopClock {
    std::function<std::uint64_t()> tick_ms;
    std::function<void(int)> sleep_ms;
    static StopClock real();
};

class StopChannels {
public:
    StopChannels(SenderState& state, std::filesystem::path folder, std::string status_inst, std::int64_t start_gen,
                 StopClock clock = StopClock::real());

    // True when the request file names this instance or the generation moved.
    // Without force it reads the files at most once per 1000 ms.
    bool stop_request_poll(bool force);
    // The generation part; with retry a bad read is read again 150 ms later.
    bool stop_gen_changed(bool retry);
    // The combined check of the loop: the event (when given and set), then
    // the files; true when the sender must stop.
    bool stop_check(qvplat::KernelHandle* event);

private:
    // -1 unreadable or rolled back, else the checked generation (0 for a
    // tolerated absent file).
    std::int64_t read_gen();

    SenderState& state_;
    std::filesystem::path folder_;
    std::string inst_;
    std::int64_t start_gen_;
    StopClock clock_;
    std::atomic<std::uint64_t> next_poll_{0};
    std::mutex gen_mu_;
    int bad_reads_ = 0;
};

// The exit lease: up to 20 tries 50 ms apart to hold "sender.lock" without
// sharing. On success the file stays open in `out` for the rest of the
// process and the lease flag is set; on failure `line` gets the refusal.
bool take_exit_lease(SenderState& state, const std::filesystem::path& folder, qvplat::File& out, std::string& line,
                     const std::function<void(int)>& sleep_ms);

// The single-sender objects of the start-up: the stop event (named unless a
// synthetic run writes to a file), the lease and the early stop check.
// Returns -1 to go on, else the exit code (8, 11 or 12) after printing its
// line. The handles stay in `event` and `lease`.
int claim_single_sender(SenderState& state, const std::filesystem::path& folder, bool to_rx, bool synthetic, StopChannels& stops,
                        qvplat::KernelHandle& event, qvplat::File& lease);

}  // namespace qvsend
