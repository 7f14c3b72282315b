/*
 * Answers service queries from the simulated machine's service table. A connected ServiceManager
 * holds no state of its own: it only shows that the manager could be opened at that moment, so
 * each query looks at the machine again and can still find the manager gone.
 */
#include "platform/system/services.h"

#include "platform/fault.h"
#include "platform/sim/machine.h"

namespace qvplat {

std::optional<ServiceManager> ServiceManager::connect(Err* err) {
    auto m = sim::machine();
    if (!m->service_manager_available || fault::hit("services.connect.denied")) {
        if (err) *err = Err::access_denied;
        return std::nullopt;
    }
    if (err) *err = Err::ok;
    return ServiceManager();
}

ServiceQuery ServiceManager::query(std::string_view name) const {
    ServiceQuery q;
    auto m = sim::machine();
    if (!m->service_manager_available) {
        // The manager went away after the connection was made.
        q.open = ServiceQuery::Open::failed;
        q.open_error = Err::invalid_handle;
        return q;
    }
    const sim::Service* s = m->service(name);
    if (s == nullptr) {
        q.open = ServiceQuery::Open::does_not_exist;
        return q;
    }
    if (s->open_denied) {
        q.open = ServiceQuery::Open::failed;
        q.open_error = Err::access_denied;
        return q;
    }
    q.open = ServiceQuery::Open::ok;
    // A service can open and still fail its status query. The state then reads stopped as a
    // filler, so it means something only when status_ok is true.
    q.status_ok = !s->query_fails;
    q.state = q.status_ok ? s->state : ServiceState::stopped;
    return q;
}

}  // namespace qvplat
