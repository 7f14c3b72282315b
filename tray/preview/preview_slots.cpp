/*
 * Connects the web server's slots to the preview host, the camera session and the preferences.
 * Handlers fetch those shared objects when a request arrives, so the slots hold no state. The
 * camera session is started before the slots that use it are filled.
 */
#include "tray/preview/preview_slots.h"

#include "common/files/data_folder.h"
#include "common/process/tray_shared.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/preview/camera_session.h"
#include "tray/preview/preview_host.h"
#include "tray/preview/preview_routes.h"
#include "tray/prefs/setup_prefs.h"
#include "web/api_slots.h"

namespace qvpvhost {

namespace {

qvweb::ApiReply sources(const qvweb::ApiRequest& r) {
    PreviewPrefs prefs;
    {
        // The main lock covers just the copy of the four preferences. It is released before the
        // displays are listed and the preview host is called, so that work does not hold up the
        // tray.
        qv::MainLock lock;
        const qv::SetupPrefs& p = qv::setup_prefs();
        prefs = {p.camera, p.mic, p.camera_name, p.mic_name};
    }
    return preview_sources_api(preview_host(), r.query, prefs, qvcap::list_display_outputs());
}

qvweb::ApiReply camera_off(const qvweb::ApiRequest& r) {
    // Turning the camera off changes state, so other methods are refused before anything is done.
    if (r.method != "POST") return {405, "", "{\"error\":\"method\"}", ""};
    if (camera_off_request(cam_session(), qv::sender_session().inst(), qv::data_folder())) return {200, "", "{\"ok\":1}", ""};
    return {409, "", "{\"error\":\"Nothing is sending, or Quorvane can't write to its folder.\"}", ""};
}

}  // namespace

void fill_preview_slots() {
    cam_session().start();
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.sources = sources;
    s.preview_frame = [](const qvweb::ApiRequest& r) { return preview_frame_api(preview_host(), r.path); };
    s.levels = [](const qvweb::ApiRequest&) { return preview_levels_api(preview_host()); };
    // Passes true, where the pause paths pass false to keep what is wanted.
    s.preview_stop = [] { preview_host().stop(true); };
    s.camera_preview = [](const qvweb::ApiRequest& r) { return camera_preview_grant_api(preview_host(), r.body); };
    s.camera_off = camera_off;
    s.state.camera_members = [](const qvlink::Pairing& pairing, bool cloud_selected) {
        return cam_session().json(pairing, cloud_selected);
    };
}

}  // namespace qvpvhost
