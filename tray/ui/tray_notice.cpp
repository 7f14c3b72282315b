/*
 * Keeps one process-wide string behind a mutex; readers get their own copy, and clearing means
 * storing an empty text.
 */
#include "tray/ui/tray_notice.h"

#include <mutex>

namespace qv {

namespace {
std::mutex g_mu;
std::string& notice() {
    static std::string n;
    return n;
}
}  // namespace

std::string tray_notice() {
    std::lock_guard lk(g_mu);
    return notice();
}

void set_tray_notice(std::string text) {
    std::lock_guard lk(g_mu);
    notice() = std::move(text);
}

}  // namespace qv
