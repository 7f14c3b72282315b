/*
 * Holds the tray's shared keep-off state and the steps that change it: finding the chosen
 * program's process family, opening a session and writing numbered records for the sender. A Start
 * tries the application list first and the process snapshot second, and only then takes the watch
 * lock, resets the watch and writes the first record. Each later record raises the generation
 * under that lock, so an acknowledgement can be matched to one record. The epoch moves when a
 * session opens or ends, which lets a scan begun earlier be recognised and dropped.
 */
#include "tray/sound/keep_off.h"

#include <algorithm>
#include <unordered_map>

#include "capture/validators.h"
#include "common/files/atomic_write.h"
#include "common/ids.h"
#include "common/text/text_parse.h"
#include "tray/sound/sound_env.h"

namespace qv {

namespace {

constexpr std::size_t kSnapshotCap = 4096;
constexpr std::size_t kWatchedCap = 64;
// Reused pids can make parent links form a loop, so the climb to the top of a family needs a
// limit.
constexpr int kMaxWalk = 64;

bool may_keep_off(std::string_view name) {
    return !name.empty() && is_exe_name(name) && !qvcap::is_not_game_program(name);
}

}  // namespace

// The shared objects here are function-local statics: each is built once, on first use, even when
// threads race for it, and does not depend on the start order of source files.
std::mutex& keep_off_watch_lock() {
    static std::mutex m;
    return m;
}

KeepOffWatch& keep_off_watch() {
    static KeepOffWatch w;
    return w;
}

std::atomic<std::uint64_t>& keep_off_change_count() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

std::atomic<std::uint64_t>& routing_generation() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

void routing_record_reset() { routing_generation().fetch_add(1); }

LastAppList& last_app_list() {
    static LastAppList l;
    return l;
}

std::mutex& sighting_lock() {
    static std::mutex m;
    return m;
}

AppSighting& chosen_app_sighting() {
    static AppSighting s;
    return s;
}

std::string exclude_entry_text(std::uint32_t target, std::string_view name) {
    return std::to_string(target) + "\n" + std::string(name) + "\n";
}

std::string exclude_record_text(std::uint32_t target, std::string_view name, std::string_view session,
                                std::uint32_t generation, std::uint32_t tag) {
    return exclude_entry_text(target, name) + std::string(session) + "\n" + std::to_string(generation) + "\n" +
           std::to_string(target == 0 ? 0 : tag) + "\n";
}

bool is_session_text(std::string_view s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool write_exclude_record(std::uint32_t target, std::string_view name) {
    KeepOffWatch& w = keep_off_watch();
    // Without a target, a name that fails is_exe_name becomes an empty line, while last_name below
    // keeps it as given for the monitor's retry.
    const std::string line = target != 0 || is_exe_name(name) ? std::string(name) : std::string();
    ++w.generation;
    // The tag describes w.target, so callers must store target and tag in the watch before they
    // write; a record for a different target goes out with tag 0.
    const std::uint32_t tag = target != 0 && target == w.target ? w.tag : 0;
    w.last_name = std::string(name);
    bool ok = false;
    // Without a valid session nothing is written and the call counts as failed.
    if (is_session_text(w.session))
        ok = atomic_write(sound_env().folder() / "exclude-pid.txt",
                          exclude_record_text(target, line, w.session, w.generation, tag));
    w.write_failed = !ok;
    return ok;
}

FamilyScan app_family_scan_in(const std::vector<qvplat::ProcessEntry>& all, std::string_view name,
                              std::uint32_t hint, bool follow) {
    FamilyScan s;
    const std::size_t n = std::min(all.size(), kSnapshotCap);
    s.seen = n > 0;
    std::unordered_map<std::uint32_t, std::size_t> first;  // pid -> first index
    for (std::size_t i = 0; i < n; ++i) {
        // emplace keeps the first entry when a pid is listed twice, so every later lookup agrees
        // on one entry.
        first.emplace(all[i].pid, i);
        if (is_known_game_program(all[i].exe_file)) s.known_game = true;
    }
    auto named = [&](std::size_t i) { return equals_nocase(all[i].exe_file, name); };
    // The listed parent of entry i with the program's name (not i itself); -1 when none.
    auto named_parent = [&](std::size_t i) -> long {
        const auto it = first.find(all[i].parent_pid);
        if (it == first.end() || it->second == i || all[it->second].pid == all[i].pid || !named(it->second))
            return -1;
        return static_cast<long>(it->second);
    };
    auto top = [&](std::size_t i) {
        for (int step = 0; step < kMaxWalk; ++step) {
            const long p = named_parent(i);
            if (p < 0) break;
            i = static_cast<std::size_t>(p);
        }
        return i;
    };

    // A root is a same-named process without a same-named parent. If 100 and 300 were started by
    // another program and 120 by 100, the roots are 100 and 300 and copies is 2. Hint 300 is then
    // kept, while hint 120 is no root and gives the lowest, 100.
    std::vector<std::uint32_t> roots;
    for (std::size_t i = 0; i < n; ++i)
        if (named(i) && all[i].pid > 4 && named_parent(i) < 0) roots.push_back(all[i].pid);
    s.copies = roots.size();
    if (!roots.empty()) {
        s.result = std::find(roots.begin(), roots.end(), hint) != roots.end()
                       ? hint
                       : *std::min_element(roots.begin(), roots.end());
    }
    // With follow only the hint's own family counts: hint 120 climbs to 100, and a hint that is
    // gone or now has another name gives 0 instead of another instance.
    if (follow) {
        s.result = 0;
        const auto it = first.find(hint);
        if (hint > 4 && it != first.end() && named(it->second)) s.result = all[top(it->second)].pid;
    }
    const auto r = first.find(s.result);
    // Tag 0 means unknown, so a parent pid of 0 is stored as 1 to stay distinct from it.
    if (s.result >= 5 && r != first.end()) s.tag = all[r->second].parent_pid == 0 ? 1 : all[r->second].parent_pid;
    if (s.result != 0) {
        for (std::size_t i = 0; i < n && s.watched.size() < kWatchedCap; ++i)
            if (named(i) && all[i].pid > 4 && all[top(i)].pid == s.result) s.watched.push_back(all[i].pid);
    }
    return s;
}

bool app_family_scan(std::string_view name, std::uint32_t hint, bool follow, FamilyScan& out) {
    SoundEnv& env = sound_env();
    if (!env.inspection_allowed() || !may_keep_off(name)) return false;
    std::vector<qvplat::ProcessEntry> procs;
    // A failed snapshot still returns true, with out.seen false. Callers can so tell "could not
    // look" from "the program is not running".
    if (!env.snapshot(procs)) procs.clear();
    out = app_family_scan_in(procs, name, hint, follow);
    return true;
}

bool list_sound_apps(std::string& raw, std::vector<SoundAppPair>& pairs) {
    raw.clear();
    pairs.clear();
    SoundEnv& env = sound_env();
    if (!env.inspection_allowed()) return false;
    raw = env.run_tool({"--list-apps", "--with-pid"});
    return parse_sound_app_list(raw, pairs);
}

std::uint32_t resolve_sound_routing(const SetupPrefs& prefs) {
    SoundEnv& env = sound_env();
    const bool inspect = env.inspection_allowed();
    const std::string& name = prefs.audio_exclude_exe;
    std::uint32_t id = 0;
    bool matched = false;
    std::uint64_t copies = 0;
    FamilyScan scan;
    if (inspect && !name.empty()) {
        std::string raw;
        std::vector<SoundAppPair> pairs;
        if (list_sound_apps(raw, pairs)) {
            // The saved pid is used only while it is listed under the chosen name, since the
            // number may have passed to another program.
            if (prefs.audio_exclude_pid > 4 && !pairs.empty())
                for (const auto& p : pairs)
                    if (p.pid == prefs.audio_exclude_pid && equals_nocase(p.exe, name)) id = p.pid;
            if (id == 0) id = find_app_pid(pairs, name);
            if (id != 0) {
                last_app_list() = LastAppList{pairs, env.tick()};
                matched = true;
                // The listed process may be a child, so the scan climbs to the top of its family.
                // If the process has vanished meanwhile, id becomes 0 and the wider search below
                // runs.
                if (app_family_scan(name, id, true, scan) && scan.seen) {
                    matched = scan.result == id;
                    id = scan.result;
                    if (scan.result != 0) copies = scan.copies;
                }
            }
        }
        if (id == 0) {
            scan = FamilyScan{};
            if (app_family_scan(name, prefs.audio_exclude_pid, false, scan)) {
                id = scan.result;
                copies = scan.copies;
            }
            matched = false;
        }
    }
    std::lock_guard lock(keep_off_watch_lock());
    KeepOffWatch& w = keep_off_watch();
    // While inspection is refused nothing was counted, so the earlier count stays.
    if (inspect) w.copies = copies;
    w.session = unique_hex_id();
    // write_exclude_record raises this before it writes, so the session's first record has
    // generation 1.
    w.generation = 0;
    ++w.epoch;
    w.armed = true;
    w.reopen_kind = 0;
    w.reopen_deadline = 0;
    w.tag = 0;
    w.review_deadline = 0;
    w.closed = false;
    w.watched.clear();
    w.unchecked = w.was_unchecked = !inspect;
    w.target = inspect ? id : 0;
    w.open = w.target != 0 && matched;
    // The first record goes out with tag 0 because w.tag was cleared. The scanned tag waits in
    // start_tag, where the monitor can compare it with its own first scan.
    w.start_tag = w.target != 0 ? scan.tag : 0;
    if (w.target != 0) w.watched = scan.watched;
    w.lost_rewrite = 0;
    (void)write_exclude_record(w.target, name);
    return w.target;
}

std::string tray_exclude_session() {
    std::lock_guard lock(keep_off_watch_lock());
    return keep_off_watch().session;
}

void exclude_watch_reset() {
    std::lock_guard lock(keep_off_watch_lock());
    KeepOffWatch& w = keep_off_watch();
    // Clearing the session also stops further records, as write_exclude_record refuses an empty
    // one. The epoch step below makes a scan still under way drop its result.
    w.target = 0;
    w.armed = w.unchecked = w.was_unchecked = w.closed = w.open = w.write_failed = false;
    w.reopen_kind = 0;
    w.reopen_deadline = 0;
    w.tag = w.start_tag = 0;
    w.review_deadline = 0;
    w.lost_rewrite = 0;
    w.watched.clear();
    w.session.clear();
    w.game_hold.store(false);
    ++w.epoch;
}

}  // namespace qv
