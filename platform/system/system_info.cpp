/*
 * Copies facts of the simulated machine into the plain structs that callers keep. Each function
 * asks for the machine anew and caches nothing; only WlanClient remembers something, its validity.
 */
#include "platform/system/system_info.h"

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
        out.push_back({a.name, a.vendor, a.luid, a.driver, static_cast<std::uint32_t>(a.outputs.size()), !a.desc_fails});
    return out;
}

bool graphics_factory_available() { return !sim::machine()->hardware.dxgi_fails; }

std::uint64_t total_physical_memory() { return sim::machine()->hardware.ram_bytes; }

std::vector<NetAdapterInfo> network_adapters() {
    std::vector<NetAdapterInfo> out;
    for (const sim::NetAdapter& n : sim::machine()->hardware.nics)
        out.push_back({n.if_type, n.up, n.tx_bps, n.rx_bps, n.luid});
    return out;
}

// Validity is read once, here: a client made while the WLAN service was down stays invalid for its
// whole life.
WlanClient::WlanClient() : valid_(sim::machine()->hardware.wlan_running) {}

std::optional<std::int32_t> WlanClient::rssi_dbm(std::uint64_t luid) const {
    if (!valid_) return std::nullopt;
    // The type must match as well as the LUID, so an adapter of another type gives nullopt.
    for (const sim::NetAdapter& n : sim::machine()->hardware.nics)
        if (n.luid == luid && n.if_type == 71) return n.rssi;
    return std::nullopt;
}

}  // namespace qvplat
