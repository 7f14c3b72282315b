// The handlers of the later subsystems, plugged into the web API's slots.
// Built into the shipped executable (and the tray test harness) only: the app
// library stays free of those folders.
#include "app/roles.h"
#include "remote/brbslate.h"
#include "remote/edit_route.h"
#include "remote/golive.h"
#include "tray/liveness.h"
#include "tray/lock_rank.h"
#include "tray/sender_control.h"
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
    s.liveness = sender_liveness();  // 0 gone, 1 alive, 2 unknown, as the check counts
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

}  // namespace

void fill_feature_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    qvedplay::fill_edit_slots();
    s.brbslate = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvremote::brbslate_api(r.method, r.arg(), reply.status);
        return reply;
    };
    s.golive = golive_route(true);
    s.endlive = golive_route(false);
}

}  // namespace qv
