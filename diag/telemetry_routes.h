#pragma once
// The "Usage data" sheet's routes: the one-time notice, the Streaming PC's
// sharing setting, the last sample saved here, the Streaming PC's
// installation ID, and deleting the usage data on both PCs. ID and delete
// go only to a Streaming PC paired on the home network, over a sealed
// session; nothing here contacts the maker's service.
#include <functional>
#include <string>
#include <string_view>

#include "link/ask.h"
#include "link/pairing.h"

namespace qvdiag {

struct TelemetryHooks {
    // The active pairing and whether a cloud link is selected (tray main lock inside).
    std::function<qvlink::Pairing(bool& cloud_selected)> current_pairing;
    // Runs the step under the tray main lock.
    std::function<void(const std::function<void()>& step)> under_main_lock;
    // Read under the main lock.
    std::function<bool()> setup_done;
    // ask_streaming_pc, replaceable for tests.
    std::function<bool(std::string_view request, std::string& reply, std::string& error,
                       const qvlink::RequestBuilder& builder)>
        ask;
};

// The hooks with every empty member set to the real service.
TelemetryHooks telemetry_hooks_or_real(TelemetryHooks hooks);

// The text when it is exactly 32 characters of 0-9 and a-f, else "".
std::string telemetry_id_check(std::string_view text);

std::string telemetry_notice_api(int& status, const TelemetryHooks& hooks);
std::string telemetry_settings_api(int& status, const TelemetryHooks& hooks);
std::string telemetry_preview_api(int& status);
std::string telemetry_id_api(int& status, const TelemetryHooks& hooks);
std::string telemetry_delete_api(int& status, const TelemetryHooks& hooks);

// The request builders handed to ask_streaming_pc: the sealed line on a
// link that seals (version 3 or 4), else "" (refused as unsecured).
std::string telemetry_id_request(qvlink::Sess& sess);
std::string telemetry_forget_request(qvlink::Sess& sess);

}  // namespace qvdiag
