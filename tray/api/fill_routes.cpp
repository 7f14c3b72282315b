/*
 * Connects the web API's slots to the tray's route functions and to the window registry. Each
 * lambda hands over only the body or query its route needs, and the result returns as an ApiReply.
 * The table is shared, and slots not assigned here keep what they held. The same call gives the
 * window capture code its hooks into the sender.
 */
#include "tray/api/fill_routes.h"

#include "capture/anticheat.h"
#include "tray/api/link_routes.h"
#include "tray/api/pair_route.h"
#include "tray/api/tool_routes.h"
#include "tray/supervise/liveness.h"
#include "tray/supervise/sender_control.h"
#include "web/api_slots.h"
#include "web/window_registry.h"

namespace qv {
namespace {

// Only status and body are carried over; the two other text fields stay empty. The body is moved
// out of the by-value parameter.
qvweb::ApiReply reply_of(RouteReply r) { return qvweb::ApiReply{r.status, "", std::move(r.body), ""}; }

}  // namespace

void fill_link_and_tool_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.pair = [](const qvweb::ApiRequest& r) { return reply_of(route_pair(r.body)); };
    s.cloud_select = [](const qvweb::ApiRequest& r) { return reply_of(route_cloud_select(r.body)); };
    s.cloud_upload_result = [](const qvweb::ApiRequest& r) { return reply_of(route_cloud_upload_result(r.body)); };
    s.preview_remote = [](const qvweb::ApiRequest&) { return reply_of(route_preview_remote()); };
    s.dest_get = [](const qvweb::ApiRequest&) { return reply_of(route_dest_get()); };
    s.window = [](const qvweb::ApiRequest& r) {
        // The status is fixed at 200, so the page learns the outcome from the JSON alone. A poll
        // may wait inside window_api, which holds up the calling thread.
        return qvweb::ApiReply{200, "", qvweb::window_registry().window_api(r.query), ""};
    };
    s.window_here = [](const qvweb::ApiRequest& r) {
        // A refusal such as {"ok":0} also goes out as 200.
        return qvweb::ApiReply{200, "", qvweb::window_registry().window_here_api(r.query), ""};
    };
    s.windows = [](const qvweb::ApiRequest&) { return reply_of(route_windows()); };
    s.personal_devices = [](const qvweb::ApiRequest&) { return reply_of(route_personal_devices()); };
    s.test_tone = [](const qvweb::ApiRequest&) { return reply_of(route_test_tone()); };
    s.sync_fix = [](const qvweb::ApiRequest&) { return reply_of(route_sync_fix()); };
    s.fixaudio = [](const qvweb::ApiRequest& r) { return reply_of(route_fixaudio(r.body)); };

    // What the legacy window tools check needs to know of the tray's sender.
    qvcap::set_tray_sender_hooks(qvcap::TraySenderHooks{
        [] { return sender_control().legacy_window_capture.load(); },
        [] { return sender_liveness(); },
        [] { return sender_control().window_capture.load(); },
        [] { return reap_sender(); },
    });
}

}  // namespace qv
