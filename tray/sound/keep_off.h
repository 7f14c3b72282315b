#pragma once
// Keeping one chosen program off the stream, the tray's half: the keep-off
// session opened at each Start, the records written to exclude-pid.txt for
// the running sender, and the scan of the program's process family.
//
// Lock order: the tray main lock, then keep_off_watch_lock(), then the
// sighting lock (sighting_lock()); never the reverse. Process snapshots and
// tool runs never happen under keep_off_watch_lock().
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/processes.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/app_list.h"

namespace qv {

struct KeepOffWatch {
    std::string session;              // 16 lower-case hex digits while a session runs
    std::uint32_t generation = 0;     // records built in this session
    std::uint64_t epoch = 0;          // moves whenever a scan's result may be stale
    bool armed = false;
    std::uint32_t target = 0;
    bool open = false;                // target picked as one listed process
    std::uint32_t tag = 0;            // instance tag (parent pid; 0 unknown)
    std::uint32_t start_tag = 0;
    std::vector<std::uint32_t> watched;
    std::uint64_t copies = 0;
    bool closed = false;
    bool unchecked = false;
    bool was_unchecked = false;
    int reopen_kind = 0;              // 0 none, 1 short, 2 long
    std::uint64_t reopen_deadline = 0;
    std::uint64_t review_deadline = 0;
    std::uint32_t lost_rewrite = 0;
    std::string last_name;
    bool write_failed = false;
    std::atomic<bool> game_hold{false};  // read and written without the lock
};

std::mutex& keep_off_watch_lock();
KeepOffWatch& keep_off_watch();  // under keep_off_watch_lock()
std::atomic<std::uint64_t>& keep_off_change_count();
std::atomic<std::uint64_t>& routing_generation();
void routing_record_reset();

// The last application list the tray took, and when (tick ms; 0 never).
// Under the tray main lock.
struct LastAppList {
    std::vector<SoundAppPair> pairs;
    std::uint64_t taken = 0;
};
LastAppList& last_app_list();

// The chosen program as the last application list saw it.
struct AppSighting {
    std::string exe;
    std::uint64_t tick = 0;
    std::uint32_t device_changes = 0;
    bool audible = false;
};
std::mutex& sighting_lock();
AppSighting& chosen_app_sighting();  // under sighting_lock()

// "<target>\n<name>\n".
std::string exclude_entry_text(std::uint32_t target, std::string_view name);
// The five-line record; the tag is written as 0 whenever the target is 0.
std::string exclude_record_text(std::uint32_t target, std::string_view name, std::string_view session,
                                std::uint32_t generation, std::uint32_t tag);
bool is_session_text(std::string_view s);

// Builds the next record of the session and replaces exclude-pid.txt with it.
// The generation moves even when nothing is written. Caller holds keep_off_watch_lock().
bool write_exclude_record(std::uint32_t target, std::string_view name);

struct FamilyScan {
    std::uint32_t result = 0;
    std::uint64_t copies = 0;
    bool seen = false;        // the snapshot listed any process
    std::uint32_t tag = 0;
    bool known_game = false;
    std::vector<std::uint32_t> watched;
};
// The program's process family in a snapshot (at most 4096 entries are
// looked at): its separate instances, the one to keep off (`hint` when it is
// one, else the lowest; with `follow` the topmost same-named ancestor of
// `hint`), its instance tag and its family. Pure.
FamilyScan app_family_scan_in(const std::vector<qvplat::ProcessEntry>& procs, std::string_view name,
                              std::uint32_t hint, bool follow);
// The same against the machine; false (nothing touched) while inspection is
// refused or the name is not one that may be kept off.
bool app_family_scan(std::string_view name, std::uint32_t hint, bool follow, FamilyScan& out);

// Runs the application-list tool; false while inspection is refused or when
// the tool's answer holds no list.
bool list_sound_apps(std::string& raw, std::vector<SoundAppPair>& pairs);

// At a Start (tray main lock held): opens a new keep-off session, finds the
// chosen program's process and writes record 1. Answers the target (0 none yet).
std::uint32_t resolve_sound_routing(const SetupPrefs& prefs);
// The session text (empty when none).
std::string tray_exclude_session();
// Ends the keep-off session without writing a record.
void exclude_watch_reset();

}  // namespace qv
