/*
 * Keeps a process-wide table of armed fault points and answers whether a given point should fail
 * now. The table is filled from the environment on first use, and set, clear and clear_all write
 * it back there. One mutex guards the map; an atomic flag beside it lets queries return without
 * locking while nothing is armed. Functions ending in _locked expect the caller to hold that
 * mutex.
 */
#include "platform/fault.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qvplat::fault {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, int, std::less<>> points;  // point -> firings left (-1: unlimited)
    // Must be refreshed after the map becomes empty or stops being empty, or hit and armed would
    // skip a live point.
    std::atomic<bool> any{false};                     // fast path for the common "nothing armed"
};

// The last '#' is the one that counts, so a key may contain others. "a:b#2" arms "a:b" twice;
// "a:b#x" has no number after the '#' and is kept whole as an unlimited point; "a:b#0" arms
// nothing.
void parse_entry(std::string_view entry, std::map<std::string, int, std::less<>>& out) {
    if (entry.empty()) return;
    int count = -1;
    auto hash = entry.rfind('#');
    if (hash != std::string_view::npos && hash + 1 < entry.size()) {
        std::string_view digits = entry.substr(hash + 1);
        // Nine digits at most keep the value within a 32-bit int.
        bool all_digits = digits.size() <= 9;
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) {
            count = std::atoi(std::string(digits).c_str());
            entry = entry.substr(0, hash);
        }
    }
    if (!entry.empty() && count != 0) out[std::string(entry)] = count;
}

Table& table() {
    static Table t;
    static std::once_flag loaded;
    // Runs once even when several threads ask first together; the others wait until the table is
    // filled.
    std::call_once(loaded, [] {
        if (const char* env = std::getenv(env_name)) {
            std::string_view text(env);
            while (!text.empty()) {
                auto semi = text.find(';');
                parse_entry(text.substr(0, semi), t.points);
                text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
            }
        }
        t.any = !t.points.empty();
    });
    return t;
}

std::string env_text_locked(const Table& t) {
    std::string out;
    for (const auto& [point, count] : t.points) {
        if (!out.empty()) out += ';';
        out += point;
        // An unlimited point gets no suffix, which parse_entry reads back as -1.
        if (count >= 0) out += '#' + std::to_string(count);
    }
    return out;
}

void mirror_locked(Table& t) {
    t.any = !t.points.empty();
    std::string text = env_text_locked(t);
    if (text.empty()) {
        unsetenv(env_name);
    } else {
        setenv(env_name, text.c_str(), 1);
    }
}

bool hit_locked(Table& t, std::string_view point) {
    auto it = t.points.find(point);
    if (it == t.points.end()) return false;
    // Unlimited points hold -1 and skip the countdown. A count of 1 drops to 0 and the point is
    // removed, but this call still returns true: it is the last firing.
    if (it->second > 0 && --it->second == 0) {
        t.points.erase(it);
        mirror_locked(t);
    }
    return true;
}

}  // namespace

void set(std::string_view point, int count) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (count == 0) {
        t.points.erase(std::string(point));
    } else {
        // Any negative count is stored as -1, the one value that stands for unlimited.
        t.points[std::string(point)] = count < 0 ? -1 : count;
    }
    mirror_locked(t);
}

void clear(std::string_view point) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.points.find(point);
    if (it != t.points.end()) t.points.erase(it);
    mirror_locked(t);
}

void clear_all() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.points.clear();
    mirror_locked(t);
}

bool hit(std::string_view point) {
    Table& t = table();
    if (!t.any.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(t.mutex);
    return hit_locked(t, point);
}

bool hit(std::string_view name, std::string_view key) {
    Table& t = table();
    if (!t.any.load(std::memory_order_acquire)) return false;
    std::string point;
    point.reserve(name.size() + 1 + key.size());
    point.append(name).append(":").append(key);
    std::lock_guard lock(t.mutex);
    // When the exact key fires, the wildcard is not asked and loses no firing.
    if (hit_locked(t, point)) return true;
    // Keeps "name:" and puts '*' in place of the key.
    point.resize(name.size() + 1);
    point += '*';
    return hit_locked(t, point);
}

bool armed(std::string_view point) {
    Table& t = table();
    if (!t.any.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(t.mutex);
    return t.points.find(point) != t.points.end();
}

std::string to_env_text() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return env_text_locked(t);
}

}  // namespace qvplat::fault
