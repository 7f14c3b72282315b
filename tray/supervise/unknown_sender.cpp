/*
 * Remembers one sender whose state is unknown, in memory and in a small text file, and writes the
 * requests that ask a sender to stop. The file holds the token, the stop time and a boot stamp,
 * one per line. Loading compares the stamp with the running boot and ignores an entry from an
 * earlier one, since no process outlives a reboot. Callers take unknown_sender_lock, load, and
 * only then read or change the shared record; saving writes the whole record back.
 */
#include "tray/supervise/unknown_sender.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/system/registry.h"
#include "tray/tray_print.h"

namespace qv {

// Reads space-separated numbers in any order: bare is the boot time, b the boot id, u the tick.
// "1000000 b42 u5000" gives 1000000, 42 and 5000. A repeated field or a stray character makes the
// whole stamp invalid, while an empty text counts as valid.
BootStamp parse_boot_stamp(std::string_view t) {
    BootStamp s;
    bool seen_time = false, seen_id = false, seen_tick = false;
    std::size_t i = 0;
    for (;;) {
        while (i < t.size() && t[i] == ' ') ++i;
        if (i == t.size()) break;
        std::int64_t* field = &s.boot_time;
        bool* seen = &seen_time;
        if (t[i] == 'b') {
            field = &s.boot_id;
            seen = &seen_id;
            ++i;
        } else if (t[i] == 'u') {
            field = &s.tick;
            seen = &seen_tick;
            ++i;
        }
        if (*seen) return {};
        std::size_t j = i;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        // Eighteen digits always fit a signed 64-bit number, so the conversion below can't
        // overflow.
        if (j == i || j - i > 18 || (j < t.size() && t[j] != ' ')) return {};
        std::int64_t v = 0;
        std::from_chars(t.data() + i, t.data() + j, v);
        *field = v;
        *seen = true;
        i = j;
    }
    s.valid = true;
    return s;
}

// Unknown parts are left out, except the time, which becomes 0. Id 42, time -5 and tick 5000 give
// "0 b42 u5000".
std::string boot_stamp(std::int64_t id, std::int64_t time, std::int64_t tick) {
    std::string s = std::to_string(time < 0 ? 0 : time);
    if (id >= 0) s += " b" + std::to_string(id);
    if (tick >= 0) s += " u" + std::to_string(tick);
    return s;
}

// Answers -1 when the value can't be read; boot_stamp then omits the id and same_boot falls back
// to the tick.
std::int64_t boot_id() {
    std::uint32_t v = 0;
    const auto e = qvplat::reg_read_dword(
        qvplat::RegRoot::local_machine,
        "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters", "BootId", v);
    return e == qvplat::Err::ok ? static_cast<std::int64_t>(v) : -1;
}

// Wall clock minus uptime gives the moment of boot. It shifts when the clock is adjusted, hence
// the tolerance in same_boot.
std::int64_t boot_wall_ms() {
    return static_cast<std::int64_t>(filetime_ms()) - static_cast<std::int64_t>(qvplat::tick_count_ms());
}

// The tick stored is the one read first, so a later reading in this boot is never below it.
std::string current_boot_stamp() {
    const auto t1 = static_cast<std::int64_t>(qvplat::tick_count_ms());
    const auto ft = static_cast<std::int64_t>(filetime_ms());
    const auto t2 = static_cast<std::int64_t>(qvplat::tick_count_ms());
    return boot_stamp(boot_id(), ft - t2, t1);
}

// R, T and W are the present boot id, tick and boot time. The strongest evidence both sides have
// decides: equal ids, else a tick that has not gone back, else boot times less than a minute
// apart. For "1000000 b42 u5000", R 43 means another boot whatever T is; with R at -1, T 4000
// means another boot and T 6000 passes. An empty or unreadable stamp counts as the same boot.
bool same_boot(std::string_view stamp, std::int64_t R, std::int64_t T, std::int64_t W) {
    const BootStamp s = parse_boot_stamp(stamp);
    if (stamp.empty() || !s.valid) return true;
    if (s.boot_id >= 0 && R >= 0) return s.boot_id == R;
    if (s.tick >= 0 && T >= 0) return T >= s.tick;
    if (s.boot_id < 0 && s.tick < 0) return s.boot_time > 0 && W > 0 && std::llabs(s.boot_time - W) <= 59'999;
    return true;
}

// Guards the record below. Loading and saving don't take this lock themselves, so their callers
// must hold it.
InnerMutex& unknown_sender_lock() {
    static InnerMutex m;
    return m;
}

UnknownSender& unknown_sender() {
    static UnknownSender u;
    return u;
}

std::filesystem::path unknown_sender_path() { return data_folder() / "sender-unknown.txt"; }
std::filesystem::path stop_request_path() { return data_folder() / "sender-stop-request.txt"; }
std::filesystem::path stop_all_path() { return data_folder() / "sender-stop-all.txt"; }

void load_unknown_sender() {
    UnknownSender& u = unknown_sender();
    if (u.loaded) return;
    // Set before reading, so a missing, malformed or outdated file is not read again in this
    // process.
    u.loaded = true;
    std::string text;
    if (!read_file_max(unknown_sender_path(), 160, text)) return;
    const std::size_t nl1 = text.find('\n');
    if (nl1 == std::string::npos || nl1 == 0 || nl1 > 64) return;
    const std::string inst = text.substr(0, nl1);
    const std::size_t nl2 = text.find('\n', nl1 + 1);
    const std::string line2 = text.substr(nl1 + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl1 - 1);
    std::string stamp;
    if (nl2 != std::string::npos) {
        stamp = text.substr(nl2 + 1);
        // A line end left on the stamp would make parse_boot_stamp reject it.
        while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r' || stamp.back() == ' '))
            stamp.pop_back();
    }
    const std::int64_t R = boot_id();
    const auto T = static_cast<std::int64_t>(qvplat::tick_count_ms());
    const std::int64_t W = boot_wall_ms();
    if (!same_boot(stamp, R, T, W)) return;
    u.inst = inst;
    u.stop_time = std::atoll(line2.c_str());
    const BootStamp parsed = parse_boot_stamp(stamp);
    // If the id can't be read now, the one in the file is carried over, so refreshing the stamp
    // doesn't lose it.
    const std::int64_t id = R >= 0 ? R : (parsed.valid ? parsed.boot_id : -1);
    const std::string fresh = boot_stamp(id, W, T);
    if (fresh != stamp) {
        u.stamp = fresh;
        save_unknown_sender();
    } else {
        u.stamp = stamp;
    }
}

void save_unknown_sender() {
    UnknownSender& u = unknown_sender();
    std::string text;
    // With no token an empty text is written, which the next load rejects for having no line
    // break. That is how an entry is cleared.
    if (!u.inst.empty()) {
        if (u.stamp.empty()) u.stamp = current_boot_stamp();
        text = u.inst + "\n" + std::to_string(u.stop_time) + "\n" + u.stamp + "\n";
    }
    if (!atomic_write(unknown_sender_path(), text)) tray_print("Sender state: could not save sender-unknown.txt\n");
}

bool request_sender_stop(std::string_view inst) {
    if (inst.empty() || inst == "?") return false;
    // The request must be on disk before the stop time is noted. The time is set only while it is
    // 0, so repeated requests keep the first one.
    if (!atomic_write(stop_request_path(), std::string(inst) + "\n")) return false;
    std::lock_guard guard(unknown_sender_lock());
    load_unknown_sender();
    UnknownSender& u = unknown_sender();
    if (!u.inst.empty() && u.stop_time == 0) {
        u.stop_time = static_cast<std::int64_t>(filetime_ms());
        save_unknown_sender();
    }
    return true;
}

bool stop_unknown_sender() {
    std::string inst;
    {
        // The lock is released before request_sender_stop, which takes it itself. With nothing
        // remembered the token is empty and the answer is false.
        std::lock_guard guard(unknown_sender_lock());
        load_unknown_sender();
        inst = unknown_sender().inst;
    }
    return request_sender_stop(inst);
}

}  // namespace qv
