#pragma once
// Facts about the machine: the OS version, the console session and the
// graphics adapters (the computer name is in platform/system/system.h).
#include <cstdint>
#include <optional>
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
    std::string driver_version;    // the user-mode driver version the adapter reports; "" = none
    std::uint32_t output_count = 0;
    bool description_readable = true;
};
// The graphics adapters in enumeration order (outputs: platform/system/desktop.h).
std::vector<AdapterInfo> graphics_adapters();
// Whether a graphics factory can be made at all.
bool graphics_factory_available();

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t total_physical_memory();

struct NetAdapterInfo {
    std::uint32_t if_type = 0;     // the interface type numbers Windows uses (6, 71, 131, 24, ...)
    bool up = false;               // operational status is up
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    std::uint64_t luid = 0;
};
// The network adapters in the order the adapter list gives them.
std::vector<NetAdapterInfo> network_adapters();

// A WLAN client session; invalid when the WLAN service does not answer.
class WlanClient {
public:
    WlanClient();
    bool valid() const { return valid_; }
    // The received signal strength of the interface, when it can be read.
    std::optional<std::int32_t> rssi_dbm(std::uint64_t luid) const;

private:
    bool valid_ = false;
};

}  // namespace qvplat
