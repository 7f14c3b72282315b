// Registry values on the simulated machine: types and raw bytes survive,
// not-found is told apart from other failures, and the machine file seeds it.
#include "platform/system/registry.h"

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/sim/control.h"

namespace {

using namespace qvplat;

// Holds no root: the calls pass that separately, while machine entries and fault names spell it
// out as HKCU or HKLM.
const char* kKey = "Software\\Quorvane";

TEST(Registry, ValuesKeepTypeAndBytes) {
    sim::TempMachine tm;
    // The zero byte would end a C string early and 0xFF is never valid in UTF-8, so handling the
    // blob as text would damage it.
    const std::vector<std::uint8_t> blob = {0x00, 0xFF, 0x10, 0x7F};
    struct Case {
        const char* name;
        RegValue value;
    } cases[] = {
        {"Num", reg_dword(0xA1B2C3D4)},
        {"Big", reg_qword(0x0102030405060708ULL)},
        {"Text", reg_string("h\xC3\xA9llo \xF0\x9F\x8E\xAE")},
        {"Path", reg_string("%TEMP%\\x", RegType::expand_sz)},
        {"Blob", reg_binary(blob)},
        {"Odd", RegValue{RegType::sz, {0x41, 0x00, 0x42}}},  // odd length, no NUL: kept as is
    };
    // All values are written before any is read back, so a write that disturbs an earlier value
    // shows up.
    for (auto& c : cases) ASSERT_EQ(reg_write(RegRoot::current_user, kKey, c.name, c.value), Err::ok) << c.name;
    for (auto& c : cases) {
        RegValue back;
        ASSERT_EQ(reg_read(RegRoot::current_user, kKey, c.name, back), Err::ok) << c.name;
        EXPECT_EQ(back, c.value) << c.name;
    }
    RegValue text;
    ASSERT_EQ(reg_read(RegRoot::current_user, kKey, "text", text), Err::ok);  // names ignore case
    // Text goes in as UTF-8 and is stored as UTF-16: 11 bytes become 8 units and a NUL, 18 bytes
    // in all.
    EXPECT_EQ(text.data.size(), 2u * 8u + 2u);  // six units, a surrogate pair and the NUL
    EXPECT_EQ(text.data[text.data.size() - 1], 0);

    std::string s;
    // Key paths ignore case as value names do, and the string comes back as UTF-8 without the
    // stored NUL.
    EXPECT_EQ(reg_read_string(RegRoot::current_user, "SOFTWARE\\quorvane", "Text", s), Err::ok);
    EXPECT_EQ(s, "h\xC3\xA9llo \xF0\x9F\x8E\xAE");
    std::uint32_t d = 0;
    EXPECT_EQ(reg_read_dword(RegRoot::current_user, kKey, "Num", d), Err::ok);
    EXPECT_EQ(d, 0xA1B2C3D4u);
    std::uint64_t q = 0;
    EXPECT_EQ(reg_read_qword(RegRoot::current_user, kKey, "Big", q), Err::ok);
    EXPECT_EQ(q, 0x0102030405060708ULL);
    // A value of another type is not a missing value.
    EXPECT_EQ(reg_read_dword(RegRoot::current_user, kKey, "Text", d), Err::not_supported);
    EXPECT_EQ(reg_read_string(RegRoot::current_user, kKey, "Num", s), Err::not_supported);
}

TEST(Registry, NotFoundIsDistinctFromOtherFailures) {
    sim::TempMachine tm;
    RegValue v;
    EXPECT_EQ(reg_read(RegRoot::current_user, "Software\\Nowhere", "X", v), Err::file_not_found);
    ASSERT_EQ(reg_write_dword(RegRoot::current_user, kKey, "LinkV4", 0), Err::ok);
    EXPECT_EQ(reg_read(RegRoot::current_user, kKey, "Missing", v), Err::file_not_found);
    EXPECT_EQ(reg_read(RegRoot::local_machine, kKey, "LinkV4", v), Err::file_not_found);  // other root

    // The fault names one value by its full path. That value exists, so the read has to report the
    // denial and not a missing value.
    fault::set("registry.read.denied:HKCU\\Software\\Quorvane\\LinkV4");
    EXPECT_EQ(reg_read(RegRoot::current_user, kKey, "LinkV4", v), Err::access_denied);
    fault::clear_all();
    // The same read succeeds once the fault is cleared, so the failure came from the fault alone.
    EXPECT_EQ(reg_read(RegRoot::current_user, kKey, "LinkV4", v), Err::ok);

    // Deleting ignores case too: "linkv4" removes LinkV4, which leaves nothing for the second
    // delete to find.
    EXPECT_EQ(reg_delete_value(RegRoot::current_user, kKey, "linkv4"), Err::ok);
    EXPECT_EQ(reg_delete_value(RegRoot::current_user, kKey, "LinkV4"), Err::file_not_found);
    EXPECT_EQ(reg_read(RegRoot::current_user, kKey, "LinkV4", v), Err::file_not_found);
    EXPECT_TRUE(reg_key_exists(RegRoot::current_user, kKey));  // the key stays
}

TEST(Registry, SeededFromMachineFileAndKeysEnumerate) {
    sim::Machine m = sim::basic_machine();
    m.registry.push_back({"HKCU\\Software\\Quorvane", "AntiCheatSafe", reg_dword(0)});
    // An empty value name stands for the key's default value.
    m.registry.push_back({"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", "",
                          reg_string("C:\\Edge\\msedge.exe")});
    m.registry.push_back({"HKLM\\SYSTEM\\Video\\{A}\\0000", "DriverVersion", reg_string("31.0.1.2")});
    m.registry.push_back({"HKLM\\SYSTEM\\Video\\{B}\\0000", "DriverVersion", reg_string("1.2.3.4")});
    // Built only after all the entries are in m, because this is where the machine is seeded.
    sim::TempMachine tm(m);

    // Starts at 7 so that a stored 0 can be told from an output the read never touched.
    std::uint32_t d = 7;
    EXPECT_EQ(reg_read_dword(RegRoot::current_user, kKey, "AntiCheatSafe", d), Err::ok);
    EXPECT_EQ(d, 0u);
    std::string s;
    EXPECT_EQ(reg_read_string(RegRoot::local_machine,
                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", "", s),
              Err::ok);
    EXPECT_EQ(s, "C:\\Edge\\msedge.exe");

    std::vector<std::string> names;
    ASSERT_EQ(reg_subkeys(RegRoot::local_machine, "SYSTEM\\Video", names), Err::ok);
    // Only direct children are listed, so "0000" doesn't appear. Video has no values of its own
    // and exists just as the parent of the seeded keys.
    EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{B}"}));
    EXPECT_EQ(reg_subkeys(RegRoot::local_machine, "SYSTEM\\Nothing", names), Err::file_not_found);
    // {A} still holds the subkey 0000, so the delete has to take the whole tree below it.
    ASSERT_EQ(reg_delete_key(RegRoot::local_machine, "SYSTEM\\Video\\{A}"), Err::ok);
    ASSERT_EQ(reg_subkeys(RegRoot::local_machine, "SYSTEM\\Video", names), Err::ok);
    // The names from the earlier call must be replaced, not added to.
    EXPECT_EQ(names, (std::vector<std::string>{"{B}"}));
}

}  // namespace
