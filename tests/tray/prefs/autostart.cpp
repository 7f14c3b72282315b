/*
 * Checks how the tray turns its start with Windows on and off through a value under the Run key. A
 * change involves three places: the registry value, a marker file with the person's choice, and a
 * backup file that receives the old value first. The fixture works on a simulated registry with a
 * fixed clock, which lets whole backup lines be compared. The last tests cover how a Run command
 * is split and which program paths count as the tray's own.
 */
#include "tray/prefs/autostart.h"

#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "common/text/text.h"
#include "data_folder_fixture.h"
#include "platform/system/clock.h"
#include "platform/system/registry.h"
#include "platform/sim/control.h"
#include "tests/support/lock_holder.h"

namespace {

using qvtest::get;
using qvtest::put;
namespace fs = std::filesystem;

constexpr const char* run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds the bytes the registry keeps for a string: low byte first, then a two-byte terminator.
// "A" becomes 41 00 00 00.
std::vector<std::uint8_t> utf16le_nul(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

struct AutostartTest : qvtest::DataFolderTest {
    qvplat::sim::TempMachine machine;
    fs::path installed;
    qv::RunEntry entry;
    std::u16string command;

    void SetUp() override {
        DataFolderTest::SetUp();
        installed = qv::installed_copy_path();
        // The entry is made for the installed path, because the running test program is not the
        // installed copy and could not switch anything on.
        entry = qv::RunEntry::for_exe(installed);
        command = qv::run_command(installed);
        qvplat::set_fake_wall_clock_unix_ms(1772460187123);  // 2026-03-02T14:03:07.123Z
    }
    void TearDown() override {
        // The fake clock belongs to the process, so it is taken away before other tests run.
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
        DataFolderTest::TearDown();
    }
    // The kinds used here are 0 for off, 1 for on, 2 for toggle and 3 for the check at start-up.
    // The result is 1 when the registry value changed, 0 when it was left alone and 2 on failure.
    // An empty cmd stands for the command of the installed copy.
    int apply(int kind, std::string* err = nullptr, std::u16string_view cmd = {}) {
        ::testing::internal::CaptureStderr();
        const int r = entry.apply(folder, cmd.empty() ? command : cmd, kind);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (err) *err = printed;
        return r;
    }
    qvplat::RegValue value() {
        qvplat::RegValue v;
        // The result of the read is not checked: a missing value shows up as type none, which is
        // what the tests look for.
        qvplat::reg_read(qvplat::RegRoot::current_user, run_key, "Quorvane", v);
        return v;
    }
    void set_value(const qvplat::RegValue& v) {
        ASSERT_EQ(qvplat::reg_write(qvplat::RegRoot::current_user, run_key, "Quorvane", v), qvplat::Err::ok);
    }
    std::string backup() { return get(at("run-key-backup.txt")); }
};

TEST_F(AutostartTest, OnlyTheInstalledCopyIsAvailable) {
    EXPECT_TRUE(entry.available());
    EXPECT_EQ(entry.value_name, "Quorvane");
    EXPECT_FALSE(qv::RunEntry::for_exe("/opt/elsewhere/quorvane").available());
    // The file name is compared without regard to case, as Windows does.
    EXPECT_TRUE(qv::RunEntry::for_exe(installed.parent_path() / "QUORVANE").available());
    // When the program folder cannot be found, the installed path is empty and no program counts
    // as installed, not even one at the usual place.
    qvplat::fault::set("known_folder.unavailable:user_program_files");
    EXPECT_EQ(qv::installed_copy_path(), fs::path());
    EXPECT_FALSE(qv::RunEntry::for_exe(installed).available());
    qvplat::fault::clear_all();

    // This test program is not the installed copy.
    int status = 0;
    EXPECT_EQ(qv::autostart_api("GET", "", status), R"({"on":0,"available":0})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(qv::autostart_api("POST", R"({"on":1})", status), R"({"error":"registry"})");
    EXPECT_EQ(status, 500);
    // Although 2 means toggle inside apply, the web call takes only 0 and 1 and refuses it as a
    // bad request.
    EXPECT_EQ(qv::autostart_api("POST", R"({"on":2})", status), R"({"error":"on"})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(qv::autostart_api("POST", R"({})", status), R"({"error":"on"})");
    EXPECT_EQ(status, 400);
}

TEST_F(AutostartTest, TurningOnWritesMarkerBackupAndValue) {
    EXPECT_EQ(apply(1), 1);
    EXPECT_EQ(value().type, qvplat::RegType::sz);
    EXPECT_EQ(value().data, utf16le_nul(command));
    EXPECT_EQ(get(at("autostart-play.txt")), "on\r\n");
    // With no earlier value, the backup line says "absent" and leaves the data field empty, so
    // undoing the change would mean deleting the value.
    EXPECT_EQ(backup(), "qvrk1\t2026-03-02T14:03:07.123Z\tSoftware\\Microsoft\\Windows\\CurrentVersion\\Run\tQuorvane"
                        "\tabsent\t\r\n");
    EXPECT_TRUE(qv::autostart_on(entry));
    EXPECT_EQ(qv::autostart_json(entry), R"({"on":1,"available":1})");

    fs::remove(at("autostart-play.txt"));
    EXPECT_EQ(apply(1), 0);  // the same value: no new backup line, the marker written again
    EXPECT_EQ(get(at("autostart-play.txt")), "on\r\n");
    // Still the single line from the first call. With tabs it is 6 bytes of tag, 25 of time, 46 of
    // key, 9 of name and 7 for "absent", plus 2 for the line end: 95.
    EXPECT_EQ(backup().size(), 95u);

    EXPECT_EQ(apply(2), 1);  // toggle: off
    EXPECT_EQ(value().type, qvplat::RegType::none);
    EXPECT_EQ(get(at("autostart-play.txt")), "off\r\n");
    const std::string old_hex = qv::hex_lower(utf16le_nul(command));
    // From byte 95 on is the second line, so the file is appended to and the first backup
    // survives. It holds type 1, a plain string, and the old bytes in hex with their terminator.
    EXPECT_EQ(backup().substr(95), "qvrk1\t2026-03-02T14:03:07.123Z\tSoftware\\Microsoft\\Windows\\CurrentVersion\\Run"
                                   "\tQuorvane\t1\t" + old_hex + "\r\n");
}

TEST_F(AutostartTest, TurningOffWithNoValueOnlyWritesTheMarker) {
    EXPECT_EQ(apply(0), 0);
    EXPECT_EQ(get(at("autostart-play.txt")), "off\r\n");
    // Nothing was there to remove, so no backup is made.
    EXPECT_FALSE(fs::exists(at("run-key-backup.txt")));
}

TEST_F(AutostartTest, StartUpCheck) {
    std::string err;
    EXPECT_EQ(apply(3, &err), 0);  // no value: left missing
    // The check at start-up does not record a choice that the person never made.
    EXPECT_FALSE(fs::exists(at("autostart-play.txt")));

    // The choice "off" with our value present: backed up and deleted.
    set_value({qvplat::RegType::sz, utf16le_nul(command)});
    put(at("autostart-play.txt"), "off\r\n");
    EXPECT_EQ(apply(3, &err), 1);
    EXPECT_EQ(value().type, qvplat::RegType::none);
    EXPECT_NE(backup().find("\tQuorvane\t1\t"), std::string::npos);
    EXPECT_EQ(get(at("autostart-play.txt")), "off\r\n");

    // "on (first run)" with our program but old options: rewritten.
    put(at("autostart-play.txt"), "on (first run)");
    // The same program path but without options, and stored as an expandable string. The check
    // recognises the value as its own by the path and brings it up to date.
    const std::u16string old = u"\"" + qv::to_utf16(installed.string()) + u"\"";
    set_value({qvplat::RegType::expand_sz, utf16le_nul(old)});
    EXPECT_EQ(apply(3, &err), 1);
    EXPECT_EQ(value().data, utf16le_nul(command));

    // Another program's value is never touched.
    const qvplat::RegValue other = qvplat::reg_string("\"/opt/other/quorvane\" --x");
    // The file name is the same but the folder differs, so the name alone does not make a value
    // ours. The marker still says on, and even so the value is left in place.
    set_value(other);
    EXPECT_EQ(apply(3, &err), 0);
    EXPECT_EQ(err, "Start with Windows: leaving an unrelated Run value in place\n");
    EXPECT_EQ(value(), other);

    put(at("autostart-play.txt"), "maybe");
    // A marker that says neither on nor off is an error, not a default, since a guess could undo
    // the person's choice.
    EXPECT_EQ(apply(3, &err), 2);
    EXPECT_EQ(err, "Start with Windows: choice marker unreadable\n");
}

TEST_F(AutostartTest, UnreadableValuesAreRefused) {
    // Each value breaks one rule for a command string. The last has 8194 bytes, an even number, so
    // it is refused for its length and not as half a character.
    const std::vector<qvplat::RegValue> bad = {
        qvplat::reg_dword(1),
        {qvplat::RegType::sz, {0x41, 0x00, 0x42}},                    // odd length
        {qvplat::RegType::sz, {0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}},  // an embedded NUL
        {qvplat::RegType::sz, {0x41, 0x00}},                          // no terminating NUL
        {qvplat::RegType::sz, std::vector<std::uint8_t>(8194, 0x41)},  // too long
    };
    for (const auto& v : bad) {
        set_value(v);
        EXPECT_EQ(qv::read_run_value(entry).state, 2);
        std::string err;
        // A toggle depends on the current state, so it cannot go on when that state is unreadable.
        // The value stays exactly as it was.
        EXPECT_EQ(apply(2, &err), 2);
        EXPECT_EQ(err, "Start with Windows: Run value unreadable\n");
        EXPECT_EQ(value(), v);
    }
    qvplat::fault::set(std::string("registry.read.denied:HKCU\\") + run_key + "\\Quorvane");
    EXPECT_EQ(qv::read_run_value(entry).state, 2);
}

TEST_F(AutostartTest, BusyLockAndOverlongCommandFail) {
    std::string err;
    {
        // Another holder has the lock file in the data folder, so apply reports busy. The block
        // frees it again before the next call, which must fail for its length alone.
        qvtest::LockHolder holder(folder, "runkey.lock");
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(apply(1, &err), 2);
        EXPECT_EQ(err, "Start with Windows: busy\n");
    }
    EXPECT_EQ(apply(1, &err, std::u16string(4096, u'x')), 2);
    EXPECT_EQ(err, "Start with Windows: command too long\n");
    // Neither failed call reached the registry.
    EXPECT_EQ(value().type, qvplat::RegType::none);

    qvplat::fault::set(std::string("registry.write.denied:HKCU\\") + run_key + "\\Quorvane");
    EXPECT_EQ(apply(1, &err), 2);
    EXPECT_EQ(err, "Start with Windows: registry update failed\n");
    EXPECT_EQ(get(at("autostart-play.txt")), "on\r\n");  // the marker stays written
}

TEST(FirstProgramPath, Table) {
    struct Case {
        std::u16string command, want;
    } cases[] = {
        {u"\"/a b/quorvane\" --ui", u"/a b/quorvane"},
        {u"\t \"/a/quorvane\"", u"/a/quorvane"},
        {u"/a/quorvane --ui", u"/a/quorvane"},
        {u"\"/a/quorvane\"x --ui", u""},
        {u"\"/a/quorvane", u""},
        {u" \t ", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::first_program_path(c.command), c.want) << qv::to_utf8(c.command);
}

struct RunPathTest : qvtest::DataFolderTest {};

TEST_F(RunPathTest, Table) {
    // The installed path depends on the data folder setting, so it is worked out here, after the
    // fixture has set it.
    const std::u16string inst = qv::to_utf16(qv::installed_copy_path().string());
    struct Case {
        std::u16string command;
        bool ok;
    } cases[] = {
        {u"\"" + inst + u"\" --ui --background", true},
        {u"\"/home/me/qv-builds/x/QUORVANE\" --ui", true},
        {u"/srv/Quorvane/quorvane", true},
        {u"/srv/lan-capture-test/quorvane", true},
        {u"/srv/other/quorvane", false},                  // neither a known folder nor the installed copy
        {u"/srv/Quorvane/quorvane.bin", false},
        {u"/srv//Quorvane/quorvane", false},               // a doubled separator
        {u"/srv/Quorvane./quorvane", false},
        {u"/srv/../Quorvane/quorvane", false},
        {u"/srv/Quorvane /quorvane", false},
        {u"srv/Quorvane/quorvane", false},                 // not absolute
        {u"/srv/Quor%vane/Quorvane/quorvane", false},
        {u"/srv/Quorvane/qu*rvane", false},
        {u"\"/srv/Quorvane/quorvane\"x", false},
    };
    // A path passes when it is absolute, names the program in any case, and is the installed copy
    // or lies in a known folder. That folder may be further up, as in "qv-builds/x". Doubled
    // separators, "..", names ending in a dot or blank, and "%" or "*" are refused even below a
    // known folder, because Windows could resolve such a path to another file than its text
    // suggests.
    for (const auto& c : cases) EXPECT_EQ(qv::run_path_ok(c.command), c.ok) << qv::to_utf8(c.command);
}

}  // namespace
