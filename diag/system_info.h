#pragma once
// The system information document of a report: Windows version, processor,
// memory, graphics adapters and network adapters that are up.
#include <cstdint>
#include <string>

namespace qvdiag {

// {"windows":...,"cpu":...,"ram_bytes":N,"gpus":[...],"nics":[...]} and a line feed.
std::string system_info_json();

// "Windows <major>.<minor> build <build>".
std::string windows_version_text();

// [{"model":...,"driver":...},...]
std::string gpu_list_json();

// The driver version of an adapter: the one it reports, else the display
// class key whose DriverDesc equals its description (ignoring case).
std::string gpu_driver_version(const std::string& reported, const std::string& description);

// [{"type":...,"if_type":N,"tx_bps":N,"rx_bps":N[,"signal_dbm":N]},...]
std::string nic_list_json();

}  // namespace qvdiag
