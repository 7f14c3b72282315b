#pragma once
// The remembered unknown sender: one that can be neither confirmed nor ruled
// out and that this tray did not spawn (an earlier tray run, another session,
// a leftover). It is kept in "sender-unknown.txt", tied to the current boot of
// the machine by a boot stamp, and asked to stop through the stop-request file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tray/lock_rank.h"

namespace qv {

struct BootStamp {
    std::int64_t boot_time = -1;  // ms since 1601 of the boot
    std::int64_t boot_id = -1;
    std::int64_t tick = -1;
    bool valid = false;
};
BootStamp parse_boot_stamp(std::string_view text);
std::string boot_stamp(std::int64_t id, std::int64_t time, std::int64_t tick);
std::string current_boot_stamp();
std::int64_t boot_id();
std::int64_t boot_wall_ms();
// Whether a record stamped `stamp` comes from this boot (R boot id, T tick, W boot time now).
bool same_boot(std::string_view stamp, std::int64_t R, std::int64_t T, std::int64_t W);

struct UnknownSender {
    std::string inst;  // "" nothing remembered
    std::int64_t stop_time = 0;
    std::string stamp;
    bool loaded = false;
};

// Guard every use of unknown_sender() with this lock (inner rank).
InnerMutex& unknown_sender_lock();
UnknownSender& unknown_sender();
// Under the lock: loads the file once per process.
void load_unknown_sender();
// Under the lock: writes the file (three lines, or empty when nothing is remembered).
void save_unknown_sender();
// Asks the remembered sender to stop; false when none (or the file write failed).
bool stop_unknown_sender();

std::filesystem::path unknown_sender_path();
std::filesystem::path stop_request_path();
std::filesystem::path stop_all_path();
// Writes inst to "sender-stop-request.txt" and stamps the remembered sender's
// stop-request time; false for "" or "?" or a failed write.
bool request_sender_stop(std::string_view inst);

}  // namespace qv
