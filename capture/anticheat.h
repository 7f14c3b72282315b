#pragma once
// Anti-cheat checks: whether one of the known anti-cheat services runs, the
// user's AntiCheatSafe setting, and what the system may inspect meanwhile.
//
// AntiCheatSafe is a DWORD under HKCU\Software\Quorvane; a missing or
// unreadable value counts as on. While it is on and an anti-cheat service
// runs, no other process is opened.
#include <cstdint>
#include <functional>
#include <string>

#include "common/process/liveness_state.h"

namespace qvcap {

// One of the services is start-pending or running. False when the service
// manager cannot be opened.
bool anticheat_running();

// 1: a service is in any state other than stopped; -1: the services cannot be
// checked (no service manager, a failed status query, or a service that fails
// to open for a reason other than not existing); 0: none.
int anticheat_probe();

// The setting is on and anticheat_running; the answer is kept for 5000 ms.
bool anticheat_safe_active();

// The anticheat_probe answer, kept up to 999 ms; asked again when forced,
// when never taken or when older. Shared by the tray's state answer and the
// preview host's pause check.
int anticheat_probe_cached(bool force);

// The full image path of a process (limited query access, at most 259
// UTF-16 units); empty when it cannot be read, and empty without opening the
// process while anticheat_safe_active holds.
std::u16string process_image_path(std::uint32_t pid);

// The tray may list and inspect programs: anticheat_safe_active is false and
// a fresh anticheat_probe answers 0.
bool process_inspection_allowed();

// What the tray tells the legacy window tools check about itself. Until the
// tray fills these in, legacy window capture counts as off.
struct TraySenderHooks {
    std::function<bool()> legacy_window_capture_on;  // started with --allow-legacy-window-capture
    std::function<qv::Liveness()> sender_liveness;
    std::function<bool()> spawned_for_window;        // the last Start was a window capture
    std::function<bool()> reap_sender;               // the tray's own sender still runs
};
void set_tray_sender_hooks(TraySenderHooks hooks);

// The legacy window tools may run: legacy window capture is on; no sender is
// alive, or the tray's own sender was spawned for a window and still runs;
// anticheat_safe_active is false; and a fresh service scan answers 0.
bool legacy_window_tools_allowed();

// Test hooks: the tick source of the caches (nullptr: the platform's tick
// count), and forgetting every cached answer and the one-time notices.
void set_tick_source_for_test(std::function<std::uint64_t()> ticks);
void reset_detection_state_for_test();

}  // namespace qvcap
