/*
 * Connects the diagnostics and the web API in both directions by storing lambdas in their shared
 * tables. Report, diagnostics and support-log requests go from the web slots to this folder's
 * functions, while the diagnostics read the sound choice, autostart and state document back
 * through the web API.
 */
#include "diag/diag_routes.h"

#include "common/json/json_fields.h"
#include "diag/diag_sources.h"
#include "diag/diag_text.h"
#include "diag/prepared_report.h"
#include "diag/report_bundle.h"
#include "diag/report_contents.h"
#include "diag/support_archive.h"
#include "web/api_slots.h"
#include "web/ui_api.h"

namespace qvdiag {

void fill_diag_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.diag_bundle = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = diag_bundle_api(prepared_report(), r.method, r.path, r.arg(), reply.status, report_contents);
        return reply;
    };
    s.diag = [](const qvweb::ApiRequest&) {
        qvweb::ApiReply reply;
        reply.body = diag_api_reply();
        return reply;
    };
    s.support_logs = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        // Only a "show" field equal to 1 turns the flag on.
        reply.body = support_logs(reply.status, qv::json_field_int(r.body, "show") == 1);
        return reply;
    };
    s.state.previous_crash = previous_crash;

    // The sound choice and start-with-Windows as the state document reads them.
    DiagSources& d = diag_sources();
    d.send_sound = [] {
        // The slot is looked up at each call, so it may be filled after this function has run;
        // until then the default choice is returned.
        const auto& slot = qvweb::api_slots().state.send_sound;
        if (!slot) return SoundChoice{};
        const qvweb::SendSound got = slot();
        return SoundChoice{got.desktop, got.apps};
    };
    d.autostart_on = [] {
        const auto& slot = qvweb::api_slots().state.autostart_on;
        return slot && slot();
    };
    d.state_json = [] {
        std::int32_t status = 200;
        return qvweb::ui_api("GET", "/api/state", "", status);
    };
}

}  // namespace qvdiag
