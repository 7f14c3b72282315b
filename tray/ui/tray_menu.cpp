/*
 * Builds the menu as a plain list from the inputs alone, without touching any shared state; the
 * window code shows it and acts on the id chosen.
 */
#include "tray/ui/tray_menu.h"

namespace qv {

std::vector<qvplat::gui::MenuItem> build_tray_menu(const TrayMenuInputs& in) {
    using qvplat::gui::MenuItem;
    std::vector<MenuItem> m;
    auto item = [&](std::string text, unsigned id, bool greyed = false, bool checked = false) {
        // Id 0 is also what the window code takes as "nothing chosen", so a line with that id is
        // greyed and cannot be picked.
        m.push_back({std::move(text), id, greyed || id == 0, checked, false});
    };
    auto separator = [&] { m.push_back({"", 0, false, false, true}); };
    item(in.line1, 0);
    item(in.line2, 0);
    if (in.camera) item("Camera is ON: turn camera off", tray_cmd::camera_off);
    if (in.mic) item("Mic is sending", 0);
    if (in.platform) item("A platform needs you: open Quorvane", tray_cmd::open);
    separator();
    // Either sign of a running Sender is enough to offer Stop and hide Start. With neither, a Stop
    // that is not saved yet is offered again, next to Start.
    const bool running = in.sending || in.liveness != Liveness::gone;
    if (running)
        item("Stop feed to Streaming PC (viewers see Be Right Back)", tray_cmd::stop);
    else if (in.stop_pending)
        item("Stop feed (not saved yet: choose it again)", tray_cmd::stop);
    if (!running) item("Start sending", tray_cmd::start);
    item("Start Quorvane with Windows", tray_cmd::autostart, !in.autostart_available, in.autostart_on);
    item("Save logs for support", tray_cmd::support_logs);
    if (in.musiccheck_running)
        item("Cancel Music check (Preview)", tray_cmd::musiccheck_cancel);
    else
        item("Music check (Preview)", tray_cmd::musiccheck);
    separator();
    item("Open", tray_cmd::open);
    item("Quit", tray_cmd::quit);
    return m;
}

}  // namespace qv
