/*
 * Copies the OS version, console session and graphics adapters from the simulated machine into
 * plain structs, keeping the adapters in the machine's order and reducing their outputs to a
 * count.
 */
#include "platform/system_info.h"

#include "platform/sim/machine.h"

namespace qvplat {

OsVersion os_version() {
    auto m = sim::machine();
    return {m->os_major, m->os_minor, m->os_build};
}

std::uint32_t console_session_id() { return sim::machine()->console_session; }

std::vector<AdapterInfo> graphics_adapters() {
    auto m = sim::machine();
    std::vector<AdapterInfo> out;
    for (auto& a : m->adapters)
        out.push_back({a.name, a.vendor, a.luid, a.driver, static_cast<std::uint32_t>(a.outputs.size())});
    return out;
}

}  // namespace qvplat
