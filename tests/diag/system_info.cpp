// The system information document from the simulated machine's adapters,
// network adapters, WLAN service and HKLM values.
#include <gtest/gtest.h>

#include "diag/system_info.h"
#include "platform/system/registry.h"
#include "tests/diag/support/diag_world.h"

namespace {

using namespace qvdiag;
namespace sim = qvplat::sim;

constexpr const char* display_class = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// The computer name also sits inside an adapter name, so the tests can check that it is replaced
// by the PC mark in the output.
sim::Machine machine() {
    sim::Machine m = sim::basic_machine();
    m.computer_name = "RIGBOX";
    m.os_major = 10, m.os_minor = 0, m.os_build = 22631;
    m.adapters.clear();
    sim::Adapter a;
    a.name = "Vendor Graphics RIGBOX Edition";
    a.driver = "";  // read from the display class key
    m.adapters.push_back(a);
    m.adapters.push_back(a);  // two alike: both get the first matching key's version
    sim::Adapter reported = a;
    reported.name = "Reported";
    reported.driver = "31.0.15.5222";
    m.adapters.push_back(reported);
    sim::Adapter blind = a;
    // Its description cannot be read, so it must be left out: four adapters here, three in the
    // expected document.
    blind.desc_fails = true;
    m.adapters.push_back(blind);
    m.hardware.ram_bytes = 34359738368ULL;
    // Of these six, the loopback and the adapter that is down must not appear. Type 23 has no name
    // of its own and is expected as Other.
    m.hardware.nics = {
        {6, true, 1000000000, 1000000000, 1, std::nullopt},
        {24, true, 0, 0, 2, std::nullopt},           // loopback
        {6, false, 100000000, 100000000, 3, std::nullopt},  // down
        {131, true, 50000, 60000, 4, std::nullopt},
        {71, true, 866700000, 866700000, 5, -52},
        {23, true, 1, 2, 6, std::nullopt},
    };
    return m;
}

void set_hklm(const std::string& key, const std::string& name, const std::string& value) {
    ASSERT_EQ(qvplat::reg_write_string(qvplat::RegRoot::local_machine, key, name, value), qvplat::Err::ok);
}

TEST(SystemInfo, Document) {
    qvtest::DiagWorld w(machine());
    // Lower case here against RIGBOX in the machine: the name must be found in either case.
    set_hklm("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString", "CPU of rigbox 4.2GHz");
    const std::string cls = display_class;
    set_hklm(cls + "\\0000", "DriverDesc", "Other Card");
    set_hklm(cls + "\\0000", "DriverVersion", "1.2.3.4");
    set_hklm(cls + "\\0001", "DriverDesc", "vendor graphics rigbox edition");  // no version: the search goes on
    set_hklm(cls + "\\0002", "DriverDesc", "Vendor Graphics RIGBOX Edition");
    set_hklm(cls + "\\0002", "DriverVersion", "31.0.15.4601");
    set_hklm(cls + "\\0003", "DriverDesc", "Vendor Graphics RIGBOX Edition");
    set_hklm(cls + "\\0003", "DriverVersion", "9.9.9.9");
    EXPECT_EQ(system_info_json(),
              "{\"windows\":\"Windows 10.0 build 22631\",\"cpu\":\"CPU of <pc> 4.2GHz\",\"ram_bytes\":34359738368,"
              "\"gpus\":[{\"model\":\"Vendor Graphics <pc> Edition\",\"driver\":\"31.0.15.4601\"},"
              "{\"model\":\"Vendor Graphics <pc> Edition\",\"driver\":\"31.0.15.4601\"},"
              "{\"model\":\"Reported\",\"driver\":\"31.0.15.5222\"}],"
              "\"nics\":[{\"type\":\"Ethernet\",\"if_type\":6,\"tx_bps\":1000000000,\"rx_bps\":1000000000},"
              "{\"type\":\"Tunnel\",\"if_type\":131,\"tx_bps\":50000,\"rx_bps\":60000},"
              "{\"type\":\"Wi-Fi\",\"if_type\":71,\"tx_bps\":866700000,\"rx_bps\":866700000,\"signal_dbm\":-52},"
              "{\"type\":\"Other\",\"if_type\":23,\"tx_bps\":1,\"rx_bps\":2}]}\n");
    // A version with anything but digits and dots is dropped.
    set_hklm(cls + "\\0002", "DriverVersion", "31.0 beta");
    EXPECT_NE(gpu_list_json().find("{\"model\":\"Vendor Graphics <pc> Edition\",\"driver\":\"\"}"), std::string::npos);
}

TEST(SystemInfo, MissingSources) {
    sim::Machine m = machine();
    // With adapter enumeration failing, the list is an empty array. With the WLAN service stopped,
    // the Wi-Fi adapter stays but its signal_dbm member is left out, not written as null or zero.
    m.hardware.dxgi_fails = true;
    m.hardware.wlan_running = false;
    qvtest::DiagWorld w(m);
    EXPECT_EQ(gpu_list_json(), "[]");
    const std::string nics = nic_list_json();
    EXPECT_NE(nics.find("{\"type\":\"Wi-Fi\",\"if_type\":71,\"tx_bps\":866700000,\"rx_bps\":866700000}"), std::string::npos);
    EXPECT_EQ(nics.find("signal_dbm"), std::string::npos);
    const std::string doc = system_info_json();
    // No processor name was written to the registry in this test, so cpu is empty but the member
    // is still there.
    EXPECT_NE(doc.find("\"cpu\":\"\""), std::string::npos);
    EXPECT_EQ(doc.substr(doc.size() - 3), "]}\n");
}

}  // namespace
