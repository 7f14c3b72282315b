#pragma once
// Changing windows of the desktop that belong to other programs: showing,
// restoring and bringing one to the foreground, and the work area new
// windows are sized for.
#include <optional>

#include "platform/system/desktop.h"

namespace qvplat {

// ShowWindow commands the system uses.
inline constexpr int show_cmd_show = 5;     // SW_SHOW
inline constexpr int show_cmd_restore = 9;  // SW_RESTORE

// ShowWindow: 5 makes the window visible, 9 also takes it out of the
// minimised state. Returns whether it was visible before (as ShowWindow
// does); false also when the window does not exist.
bool show_window(WindowHandle hwnd, int cmd);

// SetForegroundWindow (any process may set it). False when the window does
// not exist.
bool set_foreground_window(WindowHandle hwnd);

// The work area of the primary monitor (the attached monitor that holds the
// point 0,0); nullopt when there is none.
std::optional<ScreenRect> primary_work_area();

}  // namespace qvplat
