/*
 * Answers process queries from the simulated machine, asking sim::machine() afresh in each
 * function, so no state is kept here between calls.
 */
#include "platform/process/processes.h"

#include "platform/fault.h"
#include "platform/sim/machine.h"

namespace qvplat {

Err process_snapshot(std::vector<ProcessEntry>& out) {
    out.clear();
    if (fault::hit("processes.snapshot.fail")) return Err::generic_failure;
    auto m = sim::machine();
    for (auto& p : m->processes) out.push_back({p.pid, p.parent, p.image_name(), p.session});
    return Err::ok;
}

Err process_image_path_of(std::uint32_t pid, std::string& out) {
    out.clear();
    auto m = sim::machine();
    const sim::Process* p = m->process(pid);
    // The order of the checks picks the error: an unknown pid is reported before a refused open,
    // and an empty path only once both have passed.
    if (pid == 0 || p == nullptr) return Err::invalid_parameter;
    if (p->open_denied || fault::hit("processes.open.denied", std::to_string(pid))) return Err::access_denied;
    if (p->path.empty()) return Err::generic_failure;
    out = p->path;
    return Err::ok;
}

std::uint32_t process_session(std::uint32_t pid) {
    auto m = sim::machine();
    const sim::Process* p = m->process(pid);
    return p ? p->session : 0;
}

}  // namespace qvplat
