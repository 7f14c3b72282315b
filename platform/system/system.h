#pragma once
// This folder holds the machine's own services: its facts, the registry, the
// service manager, capture devices, the desktop and this process's windows,
// clocks, and the stand-ins' CPU accounting.
//
// Facts about the machine the process runs on.
//
// Fault point (platform/fault.h): "system.computer_name" makes the
// computer-name query fail.
#include <cstdint>
#include <optional>
#include <string>

namespace qvplat {

// The machine's NetBIOS name (at most 15 characters, upper case), as the
// simulated machine gives it; nullopt when the query fails (or the name does
// not fit the 64-byte buffer the query uses).
std::optional<std::string> query_computer_name();

// The login name: $USERNAME when set, else the name of the process's user.
std::string user_name();

// The ANSI code page the simulated machine reports (1252 by default).
std::uint32_t ansi_code_page();

}  // namespace qvplat
