/*
 * Shared tables are read and changed under their locks, and strings leave as copies, so a caller
 * never keeps a reference into a table that another thread may change. DeviceClaim sits on
 * DeviceClaims and remembers the one id it added, so release removes just that entry.
 */
#include "audio/capture_state.h"

#include <algorithm>

#include "platform/ascii.h"

namespace qvaudio {

std::string KeepOffState::exclude_app_name() {
    std::lock_guard<std::mutex> hold(keep_off_lock);
    return app_name;
}

std::string KeepOffState::exclude_session_id() {
    std::lock_guard<std::mutex> hold(keep_off_lock);
    return session_id;
}

std::string KeepOffState::desktop_exclude_name() {
    std::lock_guard<std::mutex> hold(keep_off_lock);
    return desktop_exclude;
}

std::string SoundRoles::endpoint_role_name(std::string_view id) {
    // The map lookup is exact, so the id is folded to the lower case of the keys first.
    std::string key(id);
    for (char& c : key) c = qvplat::ascii_lower(c);
    std::lock_guard<std::mutex> hold(lock);
    const auto it = roles.find(key);
    return it == roles.end() ? std::string() : it->second;
}

void SoundRoles::set_role_missing(const std::string& role, bool is_missing) {
    if (role.empty()) return;
    std::lock_guard<std::mutex> hold(lock);
    missing[role] = is_missing;
}

std::vector<std::string> SoundRoles::roles_missing() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    // Another role name passed to set_role_missing is stored but not reported here.
    for (const char* name : {"Game", "Chat", "Music", "Alerts"}) {
        const auto it = missing.find(name);
        if (it != missing.end() && it->second) out.push_back(name);
    }
    return out;
}

bool DeviceClaims::try_add(std::string_view id) {
    std::lock_guard<std::mutex> hold(lock_);
    // Search and insertion share one holding of the lock, so two threads cannot both get the same
    // id.
    for (auto& have : ids_)
        if (qvplat::ascii_iequal(have, id)) return false;
    ids_.emplace_back(id);
    return true;
}

void DeviceClaims::remove(std::string_view id) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = std::find_if(ids_.begin(), ids_.end(), [&](const std::string& s) { return qvplat::ascii_iequal(s, id); });
    if (it != ids_.end()) ids_.erase(it);
}

bool DeviceClaim::claim(std::string_view id) {
    // The new id is taken before the old one is let go, so a failed claim keeps the old one.
    // Claiming the id already held fails too, since it is still in the list.
    if (!list_.try_add(id)) return false;
    release();
    id_ = std::string(id);
    return true;
}

void DeviceClaim::release() {
    if (id_.empty()) return;
    list_.remove(id_);
    id_.clear();
}

bool is_endpoint_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '{' ||
               c == '}';
    });
}

std::string desktop_mode_fields() { return ",\"desktop_mode\":\"exclude-music\",\"desktop_mixer\":\"\""; }

}  // namespace qvaudio
