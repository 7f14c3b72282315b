/*
 * Gives the computer name and ANSI code page from the simulated machine, and the login name from
 * the process's environment or user id.
 */
#include "platform/system/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fault.h"
#include "platform/sim/machine.h"

namespace qvplat {

std::optional<std::string> query_computer_name() {
    if (fault::hit("system.computer_name")) return std::nullopt;
    const auto m = sim::machine();
    if (!m) return std::nullopt;
    const std::string& name = m->computer_name;
    // 63 bytes pass and 64 fail, which leaves one byte of the buffer for a terminating NUL.
    if (name.empty() || name.size() >= 64) return std::nullopt;
    return name;
}

std::string user_name() {
    if (const char* u = std::getenv("USERNAME"); u && *u) return u;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    return {};
}

std::uint32_t ansi_code_page() {
    const auto m = sim::machine();
    return m ? m->ansi_code_page : 1252;
}

}  // namespace qvplat
