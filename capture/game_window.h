#pragma once
// Finding the user's game window: matching a window against the remembered
// target, re-finding it among the top-level windows, remembering its program,
// and the tray's game-in-front check.
#include <cstdint>
#include <string>

#include "platform/system/desktop.h"

namespace qvcap {

// The picked game window as the sender remembers it. Empty members are not
// compared.
struct WindowTarget {
    std::u16string title;
    std::u16string exe;    // program file name with ".exe"
    std::u16string path;   // full image path
    std::u16string cls;    // window class
};

// Whether the window is the target: visible, not owned, not a tool window,
// and then by title (and class) when the target names no program, by class
// alone while anticheat_safe_active holds, else by program path or name
// (case ignored) and class.
bool match_capture_window(qvplat::WindowHandle hwnd, const WindowTarget& target);

struct FoundWindow {
    qvplat::WindowHandle hwnd = 0;  // 0: none
    std::uint32_t pid = 0;
};

// The first matching top-level window. When several match and the program was
// remembered, none: the "not guessing" notice is printed once per process.
FoundWindow find_target_window(const WindowTarget& target, bool remembered);

// Fills the target's program path, name and class from a window; sets
// remembered, and path_unreadable when the path cannot be read.
void remember_target_program(qvplat::WindowHandle hwnd, WindowTarget& target, bool& remembered,
                             bool& path_unreadable);

// The foreground window's class is one of the engine window classes.
bool game_window_in_front();

}  // namespace qvcap
