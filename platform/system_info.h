#pragma once
// Facts about the machine: the OS version, the console session and the
// graphics adapters (the computer name is in platform/system.h).
#include <cstdint>
#include <string>
#include <vector>

namespace qvplat {

struct OsVersion {
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};
// What RtlGetVersion reports.
OsVersion os_version();

// The session attached to the physical console.
std::uint32_t console_session_id();

struct AdapterInfo {
    std::string description;
    std::uint32_t vendor_id = 0;   // PCI vendor (0x10DE, 0x1002, 0x8086, ...)
    std::uint64_t luid = 0;
    std::string driver_version;
    std::uint32_t output_count = 0;
};
// The graphics adapters in enumeration order (outputs: platform/desktop.h).
std::vector<AdapterInfo> graphics_adapters();

}  // namespace qvplat
