/*
 * Carries one pick from the file dialog to the reply body. A chooser thread shows the dialog and
 * imports the choice into a context owned by the request, which waits for the thread to end before
 * it reads the fields, so they need no lock. The request then writes the cache and builds the
 * JSON. A failure becomes an error word, and the cache is written only after a successful import.
 */
#include "remote/picture/picture_pick.h"

#include "capture/anticheat.h"
#include "common/files/data_folder.h"
#include "platform/system/desktop.h"
#include "platform/gui/dialogs.h"
#include "platform/process/thread_start.h"
#include "remote/api_errors.h"
#include "remote/picture/picture_cache.h"
#include "remote/picture/picture_import.h"

namespace qvremote {
namespace {

// What the chooser thread hands back. The request owns it and reads it only
// after the thread has ended.
struct PickContext {
    bool com_ready = false;
    bool picked = false;
    std::string path;
    bool cancelled = false;
    bool imported = false;
    PreparedPicture picture;
};

// The chooser thread's body. The component runtime needs no set-up here, so
// it is always ready.
void brb_pick_thread(PickContext& ctx) {
    ctx.com_ready = true;
    ctx.picked = choose_picture_file(ctx.path, ctx.cancelled);
    if (ctx.picked) ctx.imported = import_picture_file(ctx.path, ctx.picture);
}

// Takes the monitor whose top-left corner is the desktop origin. If none is listed, the 1920 x
// 1080 default gives 960, 540.
qvplat::gui::Point screen_centre() {
    int w = 1920, h = 1080;
    for (const qvplat::MonitorInfo& m : qvplat::monitors())
        if (m.rect.left == 0 && m.rect.top == 0) {
            w = m.rect.right - m.rect.left;
            h = m.rect.bottom - m.rect.top;
            break;
        }
    return {w / 2, h / 2};
}

}  // namespace

bool choose_picture_file(std::string& path, bool& cancelled) {
    namespace gui = qvplat::gui;
    path.clear();
    cancelled = false;
    const gui::WindowHandle owner = gui::create_owner_window(screen_centre());
    // A missing owner is not a failure: the dialog is still shown, with a zero owner handle.
    if (owner != 0) {
        gui::show_window(owner, true);
        gui::set_foreground_window(owner);
    }
    gui::FileOpenSpec spec;
    spec.title = "Choose a waiting screen picture";
    spec.types = {{"Pictures (PNG, JPG)", "*.png;*.jpg;*.jpeg"}, {"All files", "*.*"}};
    spec.type_index = 1;
    spec.options = {"no_change_dir", "force_filesystem", "path_must_exist", "file_must_exist", "dont_add_to_recent"};
    std::string chosen;
    const gui::FileOpenResult r = gui::show_file_open_dialog(owner, spec, chosen);
    // When the dialog fails, path stays empty and cancelled stays false, which is how the caller
    // tells a failure from a cancel.
    if (r == gui::FileOpenResult::cancelled) cancelled = true;
    if (r == gui::FileOpenResult::chosen) path = std::move(chosen);
    if (owner != 0) gui::destroy_window(owner);
    return !path.empty();
}

std::string brb_pick_picture() {
    // Checked before the thread starts, so no dialog appears when this refuses.
    if (qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0) return api_error_word("game");
    PickContext ctx;
    // The lambda holds ctx by reference, which is valid only because join returns before ctx goes
    // out of scope.
    qvplat::start_thread("brb-pick", [&ctx] { brb_pick_thread(ctx); }).join();
    if (!ctx.com_ready) return api_error_word("decode");
    if (!ctx.picked) return api_error_word(ctx.cancelled ? "cancelled" : "decode");
    // The import's own reason word is passed on; "decode" stands in when it left none.
    if (!ctx.imported) return api_error_word(ctx.picture.error.empty() ? "decode" : ctx.picture.error);
    const std::filesystem::path folder = qv::data_folder();
    BrbPicMeta meta;
    if (folder.empty() || !brb_cache_write(folder, ctx.picture, picture_display_name(ctx.path), meta))
        return api_error_word("write");
    return "{\"ok\":true," + brb_meta_members(meta) + ",\"thumb\":\"" + brb_thumb_data_url(folder) + "\"}";
}

}  // namespace qvremote
