#pragma once
// The stop generation: one number in "sender-stop-gen.txt" that orders the
// Starts and Stops of every tray process of the user and the senders they
// start. Every durable Stop writes a larger number; a sender stops by itself
// once the file holds another number than the one it was started with.
//
// Values: 1..10^15-1 a generation (milliseconds since 1601, the time of the
// Stop that made it); 0 none yet; -1 unreadable, rolled back or changed; -2 a
// Start's repair of the file failed.
//
// Not to be confused with the tray run's Stop count (SpawnLedger), which the
// local API also calls "stop_gen".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace qv {

inline constexpr std::int64_t stop_gen_top = 999'999'999'999'999LL;

class StopGen {
public:
    using Writer = std::function<bool(const std::filesystem::path&, std::string_view)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds since 1601

    // The writer defaults to atomic_write, the clock to the wall clock.
    explicit StopGen(std::filesystem::path folder, Writer writer = {}, Clock clock = {});

    // The generation; 0 when there is none yet; -1 when unreadable or rolled back.
    std::int64_t read();
    // g on success, -1 on failure. On success `highest` becomes g, even when smaller.
    std::int64_t write(std::int64_t g);
    std::int64_t last();
    // Under the transition lock, just before a Start spawns the sender: the
    // generation the Start may use; -1 when it must not start; -2 when the
    // repair failed.
    std::int64_t for_start(std::int64_t requested, bool repair, std::int64_t now_ms);
    // Moves an unwritable file aside so a fresh number can be written.
    bool set_aside_stuck();

    // The clock in milliseconds since 1601, capped at stop_gen_top.
    std::int64_t clamped_now() const;
    std::int64_t now_ms() const;
    std::filesystem::path file() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    Writer writer_;
    Clock clock_;
    std::mutex mutex_;           // guards highest_ only
    std::int64_t highest_ = 0;   // highest generation read or last written here
};

// The process-wide store over the data folder.
StopGen& stop_gen_store();

// The step after `base` (the larger of base+1 and now), or the clock fallback
// at the top of the range.
std::int64_t next_stop_gen(std::int64_t base, std::int64_t now_ms);

}  // namespace qv
