/*
 * Carries the start and stop commands of the tray to the same in-process API calls, /api/start and
 * /api/stop, and turns their replies into something the user sees. A failed start leaves a tray
 * notice, while a stop that failed or was not fully saved shows a warning balloon. The menu's
 * start is first checked against the pairing and the saved preferences, and a refusal there means
 * no request is made.
 */
#include "tray/ui/tray_commands.h"

#include <cstdio>

#include "common/caught.h"
#include "common/files/data_folder.h"
#include "common/json/json_fields.h"
#include "common/logs.h"
#include "link/pair_file.h"
#include "platform/files/files.h"
#include "platform/gui/window.h"
#include "tray/resume/resume.h"
#include "tray/supervise/sender_control.h"
#include "tray/tray_print.h"
#include "tray/ui/tray_icon.h"
#include "tray/ui/tray_notice.h"
#include "tray/ui/tray_window.h"
#include "web/ui_api.h"

namespace qv {

// Pairing is tested first, so an unpaired PC gets the linking message whatever vmode holds. No
// value means the start may go ahead.
std::optional<StartRefusal> menu_start_refusal(bool paired, std::string_view vmode) {
    if (!paired)
        return StartRefusal{"Link your Streaming PC first, then press Start sending.",
                            "start (tray menu): refused, not linked"};
    if (vmode == "window")
        return StartRefusal{"You picked one game window. Open Quorvane and press Start sending there.",
                            "start (tray menu): refused, one game window picked"};
    return std::nullopt;
}

// Serves both a reply other than 200 and an exception. Neither proves that the feed ended, so the
// text says it may still be running.
Balloon stop_incomplete() {
    return {"Stop feed did not complete",
            "The feed to your Streaming PC may still be running. Click here to open Quorvane, then choose Stop feed "
            "to Streaming PC.",
            true};
}

std::optional<Balloon> stop_reply_balloon(std::int32_t status, std::string_view reply) {
    if (status != 200) return stop_incomplete();
    // The presence of the key is what counts, not its value; without it there is nothing to show.
    // The quoted key is itself 14 characters long, so a shorter reply can't hold it.
    if (reply.size() < 14 || reply.find("\"stop_durable\"") == std::string_view::npos) return std::nullopt;
    // An exact text match: a reply with a space after the colon would get the general message
    // below instead.
    if (reply.find("\"stop_gen_saved\":0") != std::string_view::npos)
        return Balloon{"Stop not saved yet",
                       "This PC stopped, but Quorvane couldn't save the Stop for your other sessions "
                       "(sender-stop-gen.txt can't be written). Choose Stop feed again, or Start sending to repair it.",
                       false};
    return Balloon{"Stop not saved yet",
                   "This PC stopped sending, but Quorvane couldn't save the Stop for your other Windows sessions yet. "
                   "Choose Stop feed again in a moment.",
                   false};
}

// Gives an empty string when the file can't be opened, which menu_start_refusal lets through. Only
// the first 16384 bytes are looked at.
std::string read_prefs_vmode() {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    if (qvplat::open_file(data_folder() / "play-prefs.json", o, f) != qvplat::Err::ok) return "";
    std::string text(16384, '\0');
    std::size_t got = 0, total = 0;
    while (total < text.size() && f.read(text.data() + total, text.size() - total, got) == qvplat::Err::ok && got > 0)
        total += got;
    text.resize(total);
    return json_field_str(text, "vmode");
}

namespace {

void show_balloon(const Balloon& b) {
    (void)tray_icon().balloon(b.title, b.text, qvplat::gui::BalloonIcon::warning, b.no_sound);
}

}  // namespace

void tray_start_sending(std::uint64_t window) {
    std::string message;
    const qvlink::Pairing pairing = qvlink::current_pairing();
    // The preferences are read only when paired, as the refusal for an unpaired PC doesn't depend
    // on them.
    if (auto refusal = menu_start_refusal(pairing.paired, pairing.paired ? read_prefs_vmode() : std::string())) {
        message = refusal->message;
        tray_start_log(refusal->log_line);
    } else {
        std::int32_t status = 200;
        const std::string reply = qvweb::ui_api("POST", "/api/start", tray_start_body(false), status, false, false, 0);
        if (status != 200) {
            message = json_field_str(reply, "error");
            if (message.empty()) message = "Quorvane could not start sending.";
        }
    }
    if (!message.empty()) {
        // The notice is set before the message is posted, so the text is in place by the time the
        // window handles it.
        set_tray_notice(message);
        qvplat::gui::post_message(window, msg_start_failed);
    }
}

void api_stop_from_tray() {
    try {
        std::int32_t status = 200;
        const std::string reply = qvweb::ui_api("POST", "/api/stop", "", status, false, false, 0);
        if (status != 200) tray_print("Stop from the tray was not confirmed: " + reply + "\n");
        if (auto b = stop_reply_balloon(status, reply)) show_balloon(*b);
    } catch (...) {
        qv::log_caught("stop from the tray");
        tray_print("Could not complete Stop from the tray.\n");
        show_balloon(stop_incomplete());
    }
}

void api_start_from_soundcheck(const std::string& body) {
    // Checked before the request, so a sound check that finishes while the tray is quitting
    // doesn't start the feed again.
    if (sender_control().tray_quitting.load()) return;
    std::int32_t status = 200;
    const std::string reply = qvweb::ui_api("POST", "/api/start", body, status, false, false, 0);
    if (status != 200) set_tray_notice(json_field_str(reply, "error"));
}

}  // namespace qv
