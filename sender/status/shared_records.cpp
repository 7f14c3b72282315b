/*
 * Formats sound layouts and missing roles as text, and replaces worker threads.
 */
#include "sender/status/shared_records.h"

#include <system_error>

namespace qvsend {

bool add_layout_entry(CardLayout& l, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    // The count is signed, so a negative one is refused before it becomes an index.
    if (l.count < 0 || static_cast<std::size_t>(l.count) >= CardLayout::max_entries) return false;
    l.entries[static_cast<std::size_t>(l.count)] = {a, b, c, d};
    ++l.count;
    return true;
}

std::string card_layout_text(const CardLayout& l) {
    std::string out = std::to_string(l.layout);
    const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(l.count, 0), CardLayout::max_entries);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto& e = l.entries[static_cast<std::size_t>(i)];
        // The role, index 3, comes second in the text: layout 3 with the entry (0, 48000, 2, 1)
        // gives "3,0,1,48000,2".
        for (int k : {0, 3, 1, 2}) out += "," + std::to_string(e[static_cast<std::size_t>(k)]);
    }
    return out;
}

std::string missing_roles_text(const std::map<std::string, bool>& missing, std::mutex& lock) {
    std::lock_guard<std::mutex> guard(lock);
    std::string out = "[";
    bool first = true;
    for (const char* role : {"Game", "Chat", "Music", "Alerts"}) {
        const auto it = missing.find(role);
        if (it == missing.end() || !it->second) continue;
        if (!first) out += ",";
        out += "\"" + std::string(role) + "\"";
        first = false;
    }
    return out + "]";
}

void worker_reset(std::unique_ptr<Worker>& owner, std::unique_ptr<Worker> replacement) {
    // Checked before owner changes, so a throw leaves the worker in place.
    if (owner && owner->thread.joinable() && owner->thread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    std::unique_ptr<Worker> old = std::move(owner);
    // The replacement is installed before the join, so owner already holds it while the old thread
    // finishes.
    owner = std::move(replacement);
    if (!old) return;
    old->stop.store(true);
    if (old->thread.joinable()) old->thread.join();
}

}  // namespace qvsend
