#pragma once
// The tray's right-click menu, built anew at each click from what the tray
// knows at that moment, and its command ids.
#include <string>
#include <vector>

#include "common/process/liveness_state.h"
#include "platform/gui/dialogs.h"

namespace qv {

namespace tray_cmd {
inline constexpr unsigned open = 2;
inline constexpr unsigned quit = 3;
inline constexpr unsigned stop = 4;
inline constexpr unsigned autostart = 5;
inline constexpr unsigned support_logs = 6;
inline constexpr unsigned camera_off = 7;
inline constexpr unsigned musiccheck = 8;
inline constexpr unsigned musiccheck_cancel = 9;
inline constexpr unsigned start = 10;
}  // namespace tray_cmd

struct TrayMenuInputs {
    std::string line1;
    std::string line2;
    bool sending = false;        // the status's sending flag
    Liveness liveness = Liveness::gone;  // sender_liveness()
    bool stop_pending = false;
    bool camera = false;
    bool mic = false;
    bool platform = false;
    bool musiccheck_running = false;
    bool autostart_on = false;
    bool autostart_available = false;
};

std::vector<qvplat::gui::MenuItem> build_tray_menu(const TrayMenuInputs& in);

}  // namespace qv
