/*
 * Hands the local API small functions that fetch the notice and status at each call, so it does
 * not hold stale copies.
 */
#include "tray/ui/tray_ui_slots.h"

#include "platform/system/clock.h"
#include "tray/ui/status_lines.h"
#include "tray/ui/tray_notice.h"
#include "web/api_slots.h"

namespace qv {

void fill_tray_ui_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.state.tray_notice = [] { return tray_notice(); };
    s.clear_tray_notice = [] { set_tray_notice(""); };
    s.status_ro = [] { return status_ro_snapshot(); };
    // Only an empty clock slot is filled, so one set earlier stays in use.
    if (!s.now_ms) s.now_ms = [] { return static_cast<std::uint64_t>(qvplat::tick_count_ms()); };
}

}  // namespace qv
