/*
 * Decides whether a window is the one the user picked and searches the top-level windows for it.
 * remember_target_program fills a WindowTarget from a live window, and find_target_window later
 * runs match_capture_window over the desktop with it. Which members of the target are filled
 * decides how strictly a window is compared. The engine-class check on the foreground window
 * stands apart and uses no target.
 */
#include "capture/game_window.h"

#include <atomic>
#include <cstdio>

#include "capture/anticheat.h"
#include "capture/detection_state.h"
#include "capture/game_lists.h"
#include "common/text/text.h"

namespace qvcap {
namespace {

// Shared by every search: exchange(true) lets one caller print, until reset_window_notices arms it
// again.
std::atomic<bool> g_several_notice_printed{false};

// What a fixed buffer of `units` UTF-16 units (with its terminating zero)
// would receive.
std::u16string cut(std::u16string s, std::size_t units) {
    // units must be at least 1, since units - 1 wraps round at 0. With 256, at most 255 units are
    // kept.
    if (s.size() > units - 1) s.resize(units - 1);
    return s;
}

// Folds A-Z only; accented letters must match exactly.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool equals_nocase16(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::u16string leaf_of(const std::u16string& path) {
    auto pos = path.rfind(u'\\');
    return pos == std::u16string::npos ? path : path.substr(pos + 1);
}

}  // namespace

void reset_window_notices() { g_several_notice_printed.store(false); }

bool match_capture_window(qvplat::WindowHandle hwnd, const WindowTarget& target) {
    auto info = qvplat::window_info(hwnd);
    if (!info || !info->visible || info->owner != 0 || info->tool_window) return false;
    const std::u16string cls = cut(qv::to_utf16(info->class_name), 256);
    if (target.path.empty() && target.exe.empty()) {
        if (cut(qv::to_utf16(info->title), 256) != target.title) return false;
        return target.cls.empty() || cls == target.cls;
    }
    // Decided before process_image_path, so the process is not asked for its path in this state. A
    // target without a class matches nothing here.
    if (anticheat_safe_active()) return !target.cls.empty() && cls == target.cls;
    const std::u16string path = process_image_path(info->pid);
    if (path.empty()) return false;
    // A full path takes precedence over exe, so the same file name in another folder does not
    // match.
    if (!target.path.empty()) {
        if (!equals_nocase16(path, target.path)) return false;
    } else if (!equals_nocase16(leaf_of(path), target.exe)) {
        return false;
    }
    return target.cls.empty() || cls == target.cls;
}

FoundWindow find_target_window(const WindowTarget& target, bool remembered) {
    FoundWindow first;
    int matches = 0;
    for (auto hwnd : qvplat::top_level_windows()) {
        if (!match_capture_window(hwnd, target)) continue;
        // The loop runs on after the first match because the count decides below whether the
        // result is ambiguous.
        if (matches++ == 0) {
            first.hwnd = hwnd;
            auto info = qvplat::window_info(hwnd);
            first.pid = info ? info->pid : 0;
        }
    }
    if (matches > 1 && remembered) {
        if (!g_several_notice_printed.exchange(true)) {
            std::printf("%d windows look like the game: not guessing. Pick the game again in Quorvane.\n", matches);
            std::fflush(stdout);
        }
        return {};
    }
    return first;
}

void remember_target_program(qvplat::WindowHandle hwnd, WindowTarget& target, bool& remembered,
                             bool& path_unreadable) {
    auto info = qvplat::window_info(hwnd);
    const std::uint32_t pid = info ? info->pid : 0;
    target.path = pid != 0 ? process_image_path(pid) : std::u16string();
    target.cls = info ? cut(qv::to_utf16(info->class_name), 256) : std::u16string();
    // An unreadable path leaves exe empty too, so match_capture_window then compares by title,
    // which this function does not change.
    target.exe = leaf_of(target.path);
    remembered = true;
    if (target.path.empty()) {
        path_unreadable = true;
        std::printf("can't read the game's program path (anti-cheat?): if it closes, pick it again in Quorvane\n");
        std::fflush(stdout);
    }
}

bool game_window_in_front() {
    auto fg = qvplat::foreground_window();
    if (fg == 0) return false;
    auto info = qvplat::window_info(fg);
    if (!info) return false;
    const std::string cls = qv::to_utf8(cut(qv::to_utf16(info->class_name), 128));
    if (cls.empty()) return false;
    return is_engine_window_class(cls);
}

}  // namespace qvcap
