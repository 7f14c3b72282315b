// The handlers of the later subsystems, plugged into the web API's slots.
// Built into the shipped executable (and the tray test harness) only: the app
// library stays free of those folders.
#include "common/process/roles.h"
#include "capture/anticheat.h"
#include "checks/check_runners.h"
#include "checks/soundcheck_glue.h"
#include "checks/test_tone.h"
#include "common/files/data_folder.h"
#include "diag/diag_routes.h"
#include "diag/diag_sources.h"
#include "diag/hosted/feedback_api.h"
#include "diag/telemetry_routes.h"
#include "link/pair_file.h"
#include "platform/gui/dialogs.h"
#include "remote/brbslate.h"
#include "remote/dest_api.h"
#include "remote/edit_route.h"
#include "remote/golive.h"
#include "remote/picture/picture_api.h"
#include "tray/supervise/liveness.h"
#include "tray/api/tool_routes.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_control.h"
#include "tray/ui/tray_status.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/tray_main.h"
#include "update/updater.h"
#include "web/api_slots.h"

namespace qv {
namespace {

// The Go Live race check's view of the tray, in one holding of the main lock
// (the sender session's lock is taken after it).
qvremote::GoLiveState golive_state() {
    SenderControl& c = sender_control();
    qvremote::GoLiveState s;
    MainLock lock;
    s.stop_count = c.ledger.stop_count;
    s.spawn = c.ledger.spawn;
    s.spawn_epoch = c.ledger.spawn_epoch;
    s.tray_run = c.tray_run;
    s.liveness = sender_liveness();
    s.inst = sender_session().inst();
    return s;
}

qvweb::RouteSlot golive_route(bool go) {
    return [go](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvremote::golive_api(go, r.body, reply.status, golive_state, qvremote::ask_plain);
        return reply;
    };
}

// The link-change slot for a platform change: free once setup is done;
// before that it is claimed, and refused while taken or while a Sender runs.
bool claim_platform_change(bool& claimed) {
    claimed = false;
    SenderControl& c = sender_control();
    MainLock lock;
    if (setup_prefs().setup_done) return true;
    if (c.link_change || sender_liveness() != Liveness::gone) return false;
    c.link_change = true;
    claimed = true;
    return true;
}

void release_link_change() {
    MainLock lock;
    sender_control().link_change = false;
}

// The usage-data routes see the tray's main lock and setup state.
qvdiag::TelemetryHooks telemetry_hooks() {
    qvdiag::TelemetryHooks h;
    h.under_main_lock = [](const std::function<void()>& step) {
        MainLock lock;
        step();
    };
    h.setup_done = [] { return setup_prefs().setup_done; };
    return qvdiag::telemetry_hooks_or_real(std::move(h));
}

qvweb::RouteSlot telemetry_route(std::string (*api)(int&, const qvdiag::TelemetryHooks&)) {
    return [api](const qvweb::ApiRequest&) {
        qvweb::ApiReply reply;
        reply.body = api(reply.status, telemetry_hooks());
        return reply;
    };
}

void fill_feedback_and_usage_slots(qvweb::ApiSlots& s) {
    s.telemetry_notice = telemetry_route(qvdiag::telemetry_notice_api);
    s.telemetry_settings = telemetry_route(qvdiag::telemetry_settings_api);
    s.telemetry_id = telemetry_route(qvdiag::telemetry_id_api);
    s.telemetry_delete = telemetry_route(qvdiag::telemetry_delete_api);
    s.telemetry_preview = [](const qvweb::ApiRequest&) {
        qvweb::ApiReply reply;
        reply.body = qvdiag::telemetry_preview_api(reply.status);
        return reply;
    };
    s.feedback_send = [](const qvweb::ApiRequest& r) {
        qvdiag::FeedbackHooks h;
        h.sender_sending = [] { return sender_sending(); };
        h.anticheat_active = [] { return qvcap::anticheat_safe_active() || qvcap::anticheat_running(); };
        qvweb::ApiReply reply;
        reply.body = qvdiag::feedback_send_api(r.body, reply.status, h);
        return reply;
    };
}

bool ask_user(const std::string& text, const std::string& caption) {
    namespace mb = qvplat::gui::mb;
    return qvplat::gui::topmost_message_box(text, caption, mb::yes_no | mb::icon_question | mb::default_button2) ==
           qvplat::gui::id::yes;
}

// Why updating must wait now: a sender that is (or may be) running, or an
// anti-cheat service that runs or cannot be checked.
std::optional<std::string> update_safety_probe() {
    if (sender_liveness() != Liveness::gone) return "sending_or_capture";
    switch (qvcap::anticheat_probe()) {
    case 0: return std::nullopt;
    case 1: return "game";
    default: return "unknown_safety";
    }
}

void configure_updater() {
    qvupdate::UpdaterSettings settings;
    settings.kind = 0;
    settings.data_folder = data_folder();
    settings.safety_probe = update_safety_probe;
    // The tray quits in its usual order once the installer runs.
    settings.quit_hook = [] { request_tray_quit(); };
    qvupdate::updater().configure(std::move(settings));
}

}  // namespace

void fill_feature_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    configure_updater();
    s.updater = [](const qvweb::ApiRequest& r, qvweb::ApiReply& reply) {
        return qvupdate::updater().api(r.method, r.path, r.arg(), reply.status, reply.body);
    };
    s.state.update_status = [] { return qvupdate::update_status_json(); };
    qvdiag::fill_diag_slots();
    qvdiag::diag_sources().sender_status = read_sender_status;
    qvdiag::diag_sources().sender_sending = sender_sending;
    qvedplay::fill_edit_slots();
    s.brbslate = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvremote::brbslate_api(r.method, r.arg(), reply.status);
        return reply;
    };
    fill_feedback_and_usage_slots(s);
    s.brbpic = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvremote::brbpic_api(r.method, r.path, r.arg(), reply.status);
        return reply;
    };
    qvsoundplay::fill_soundcheck_slots();
    // POST /api/test-tone is the tray's route; the request file and whether
    // the Streaming PC is live come from here.
    qv::set_tool_hooks({[] {
                            std::shared_ptr<const TrayStatus> st = tray_status();
                            return st ? st->state2 : std::string("unknown");
                        },
                        [] { return qvchecks::test_tone_request(); }});
    s.state.test_tone = [](const qvweb::StateContext& ctx) {
        return qvchecks::test_tone_json(ctx.status_text, ctx.running);
    };
    s.golive = golive_route(true);
    s.endlive = golive_route(false);
    qvchecks::fill_check_runner_slots();
    s.dest_get = [](const qvweb::ApiRequest&) {
        qvweb::ApiReply reply;
        reply.body = qvremote::dest_get_api(reply.status, qvremote::dest_ask);
        return reply;
    };
    s.dest_set = [](const qvweb::ApiRequest& r) {
        const qvremote::DestHooks hooks{[] { return qvlink::current_pairing(); }, claim_platform_change,
                                        release_link_change, ask_user, qvremote::dest_ask};
        qvweb::ApiReply reply;
        reply.body = qvremote::dest_set_api(r.body, reply.status, hooks);
        return reply;
    };
}

}  // namespace qv
