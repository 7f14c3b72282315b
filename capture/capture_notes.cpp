/*
 * Works out which note, if any, keeps the whole-screen picture from showing, and how notes are
 * stored and aged. Placement is judged first from the foreground window; the record's flags count
 * only when placement raises nothing. Notes travel as pointers to constant texts, so a slot is a
 * single atomic pointer.
 */
#include "capture/capture_notes.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "capture/capture_settings.h"
#include "capture/dxgi_capture.h"
#include "capture/game_lists.h"
#include "platform/system/desktop.h"

namespace qvcap {

bool is_placement_note(const char* note) {
    return note != nullptr && (std::strcmp(note, note_no_game) == 0 || std::strcmp(note, note_other_monitor) == 0);
}

const char* dxgi_capture_reason(const DxgiCapture* state) {
    if (state == nullptr) return nullptr;
    // A lost duplication outranks protected content when both flags are set.
    if (state->lost.load() != 0) return note_lost;
    if (state->protected_content.load() != 0) return note_protected;
    return nullptr;
}

namespace {

// The class as GetClassNameW gives it into a 128-character buffer.
std::optional<std::string> class_of(qvplat::WindowHandle hwnd) {
    auto info = qvplat::window_info(hwnd);
    if (!info) return std::nullopt;
    std::string c = info->class_name;
    if (c.size() > 127) c.resize(127);
    return c;
}

}  // namespace

const char* display_capture_note(const DxgiCapture* state, bool show_whole_screen) {
    if (!show_whole_screen) {
        const qvplat::WindowHandle fg = qvplat::foreground_window();
        auto cls = fg != 0 ? class_of(fg) : std::nullopt;
        if (!cls) return note_no_game;
        bool game = is_engine_window_class(*cls);
        if (!game) {
            // A window that is not an engine window itself, such as a dialog in front, still
            // counts as the game when its root owner is one.
            const qvplat::WindowHandle root = qvplat::root_owner(fg);
            if (root != 0 && root != fg) {
                auto root_cls = class_of(root);
                game = root_cls && is_engine_window_class(*root_cls);
            }
        }
        if (!game) {
            // This class raises no placement note although it is not a game; the monitor check is
            // skipped and the flags decide.
            if (*cls != "ForegroundStaging") return note_no_game;
        } else {
            const qvplat::MonitorHandle captured = capture_settings().captured_monitor.load();
            if (captured != 0 && qvplat::monitor_from_window(fg) != captured) return note_other_monitor;
        }
    }
    return dxgi_capture_reason(state);
}

void publish_note(std::atomic<const char*>& slot, const char* note) {
    if (note == nullptr) return;
    if (is_placement_note(note)) {
        slot.store(note);
        return;
    }
    const char* none = nullptr;
    // One atomic step: a separate load and store could overwrite a note published in between.
    slot.compare_exchange_strong(none, note);
}

bool TargetNote::brb_due(double now, double hold) const {
    if (text == nullptr) return false;
    // With the default of 8 s, a hold of 3 becomes 8 for placement notes, while a hold of 10 stays
    // 10.
    if (is_placement_note(text)) hold = std::max(placement_hold, hold);
    return hold <= now - since;
}

}  // namespace qvcap
