/*
 * Gives the simulated machine's computer name, or nothing when the fault point fires, no machine
 * is available, or the name is empty or over 63 bytes.
 */
#include "platform/system.h"

#include "platform/fault.h"
#include "platform/sim/machine.h"

namespace qvplat {

std::optional<std::string> query_computer_name() {
    if (fault::hit("system.computer_name")) return std::nullopt;
    const auto m = sim::machine();
    if (!m) return std::nullopt;
    const std::string& name = m->computer_name;
    if (name.empty() || name.size() >= 64) return std::nullopt;
    return name;
}

}  // namespace qvplat
