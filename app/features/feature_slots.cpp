// The handlers of the later subsystems, plugged into the web API's slots.
// Built into the shipped executable (and the tray test harness) only: the app
// library stays free of those folders.
#include "app/roles.h"
#include "remote/brbslate.h"
#include "remote/edit_route.h"
#include "web/api_slots.h"

namespace qv {

void fill_feature_slots() {
    qvedplay::fill_edit_slots();
    qvweb::api_slots().brbslate = [](const qvweb::ApiRequest& r) {
        qvweb::ApiReply reply;
        reply.body = qvremote::brbslate_api(r.method, r.arg(), reply.status);
        return reply;
    };
}

}  // namespace qv
