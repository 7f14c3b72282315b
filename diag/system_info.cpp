/*
 * Describes the machine as one JSON object: Windows version, processor, memory, graphics adapters
 * and active network adapters. system_info_json puts it together from two arrays that are built as
 * finished JSON and from single values it reads itself. Names go through the redacting quote
 * function, while the driver version is limited to digits and dots instead. What cannot be read
 * becomes an empty text or is left out, so the object is still produced.
 */
#include "diag/system_info.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/json/json_quote.h"
#include "diag/redaction.h"
#include "platform/system/registry.h"
#include "platform/system/system_info.h"

namespace qvdiag {
namespace {

constexpr std::string_view display_class =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
constexpr std::size_t reg_text_max = 1024 / 2 - 1;  // UTF-16 units of a 1024-byte buffer, less the end

std::string reg_text(std::string_view key, std::string_view name) {
    std::string v;
    // A missing value and a failed read both give an empty text, which the callers treat as not
    // known.
    if (qvplat::reg_read_string(qvplat::RegRoot::local_machine, key, name, v) != qvplat::Err::ok) return {};
    if (v.size() > reg_text_max) v.resize(reg_text_max);
    return v;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

bool digits_and_dots(std::string_view s) {
    // An empty text passes too, since there is no character to turn down.
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string type_word(std::uint32_t if_type) {
    switch (if_type) {
        case 71: return "Wi-Fi";
        case 6: return "Ethernet";
        case 131: return "Tunnel";
        default: return "Other";
    }
}

}  // namespace

std::string windows_version_text() {
    const qvplat::OsVersion v = qvplat::os_version();
    char buf[96];
    std::snprintf(buf, sizeof buf, "Windows %lu.%lu build %lu", static_cast<unsigned long>(v.major),
                  static_cast<unsigned long>(v.minor), static_cast<unsigned long>(v.build));
    return buf;
}

// The version the adapter reported wins. Otherwise the display class subkeys are searched for one
// whose DriverDesc equals the description, ignoring ASCII case. A match without a version does not
// end the search, and two adapters with the same description get the same version.
std::string gpu_driver_version(const std::string& reported, const std::string& description) {
    if (!reported.empty()) return reported;
    std::vector<std::string> subkeys;
    if (qvplat::reg_subkeys(qvplat::RegRoot::local_machine, display_class, subkeys) != qvplat::Err::ok) return {};
    for (const std::string& sub : subkeys) {
        const std::string key = std::string(display_class) + "\\" + sub;
        if (!same_ignoring_case(reg_text(key, "DriverDesc"), description)) continue;
        std::string version = reg_text(key, "DriverVersion");
        if (!version.empty()) return version;
    }
    return {};
}

std::string gpu_list_json() {
    if (!qvplat::graphics_factory_available()) return "[]";
    std::string out = "[";
    bool first = true;
    for (const qvplat::AdapterInfo& a : qvplat::graphics_adapters()) {
        if (!a.description_readable) continue;
        std::string driver = gpu_driver_version(a.driver_version, a.description);
        // The version is quoted without redaction, so anything beyond digits and dots is blanked:
        // "31.0.1" stays, "31.0 beta" becomes empty.
        if (!digits_and_dots(driver)) driver.clear();
        if (!first) out += ',';
        // Set only after the skip above, so an unreadable adapter at the front does not lead to a
        // stray comma.
        first = false;
        out += "{\"model\":" + json_quote_redacted(a.description) + ",\"driver\":" + qv::json_quote(driver) + "}";
    }
    return out + "]";
}

std::string nic_list_json() {
    std::optional<qvplat::WlanClient> wlan;  // opened at most once, for the first Wi-Fi adapter
    std::string out = "[";
    bool first = true;
    for (const qvplat::NetAdapterInfo& n : qvplat::network_adapters()) {
        if (n.if_type == 24 || !n.up) continue;
        std::string signal;
        if (n.if_type == 71) {
            if (!wlan) wlan.emplace();
            // Without a usable client or a reading, signal stays empty and the field is left out.
            // When present it brings its own leading comma, so it can be appended directly after
            // rx_bps.
            if (wlan->valid())
                if (const auto rssi = wlan->rssi_dbm(n.luid)) signal = ",\"signal_dbm\":" + std::to_string(*rssi);
        }
        if (!first) out += ',';
        first = false;
        out += "{\"type\":" + qv::json_quote(type_word(n.if_type)) + ",\"if_type\":" + std::to_string(n.if_type) +
               ",\"tx_bps\":" + std::to_string(n.tx_bps) + ",\"rx_bps\":" + std::to_string(n.rx_bps) + signal + "}";
    }
    return out + "]";
}

std::string system_info_json() {
    const std::uint64_t ram = qvplat::total_physical_memory();
    const std::string cpu = reg_text("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString");
    const std::string nics = nic_list_json();
    const std::string gpus = gpu_list_json();
    // The two lists are already JSON and go in unquoted; quoting them would turn the arrays into
    // strings.
    return "{\"windows\":" + json_quote_redacted(windows_version_text()) + ",\"cpu\":" + json_quote_redacted(cpu) +
           ",\"ram_bytes\":" + std::to_string(ram) + ",\"gpus\":" + gpus + ",\"nics\":" + nics + "}\n";
}

}  // namespace qvdiag
