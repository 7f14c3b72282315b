/*
 * Maps the method of each route to the preference or autostart function, which fills in status and
 * body. The two preference routes refuse unknown methods here; autostart passes its method on.
 */
#include "tray/routes.h"

#include <mutex>

#include "common/process/tray_shared.h"
#include "tray/prefs/autostart.h"
#include "tray/prefs/setup_prefs.h"

namespace qv {

namespace {
RouteReply method_refused() { return {405, "{\"error\":\"method\"}"}; }
}  // namespace

RouteReply route_prefs(std::string_view method, std::string_view body) {
    RouteReply reply;
    if (method == "GET") {
        // Held while the JSON is built, so a change made under this lock cannot land halfway
        // through it.
        std::lock_guard main(tray_main_lock());
        reply.body = SetupPrefs::to_json(setup_prefs(), false, false);
        return reply;
    }
    if (method != "POST") return method_refused();
    reply.body = prefs_api(body, false, reply.status);
    return reply;
}

RouteReply route_personal_pick(std::string_view method, std::string_view body) {
    if (method != "POST") return method_refused();
    RouteReply reply;
    // The true flag sets this apart from the POST in route_prefs, which uses the same function.
    reply.body = prefs_api(body, true, reply.status);
    return reply;
}

RouteReply route_autostart(std::string_view method, std::string_view body) {
    RouteReply reply;
    reply.body = autostart_api(method, body, reply.status);
    return reply;
}

}  // namespace qv
