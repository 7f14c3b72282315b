/*
 * The id is a plain string that relies on the caller holding the lock, since no function here
 * takes it; the atomic flag mirrors only whether the id is non-empty.
 */
#include "common/process/tray_shared.h"

#include <atomic>

namespace qv {
namespace {

std::string g_cloud_id;
std::atomic<bool> g_cloud_selected{false};

}  // namespace

std::mutex& tray_main_lock() {
    static std::mutex lock;
    return lock;
}

const std::string& selected_cloud_pair_id() { return g_cloud_id; }

void select_cloud_pair(std::string id) {
    g_cloud_id = std::move(id);
    g_cloud_selected.store(!g_cloud_id.empty(), std::memory_order_release);
}

bool cloud_pair_maybe_selected() { return g_cloud_selected.load(std::memory_order_acquire); }

}  // namespace qv
