// Real crashes of a child: the CRASH lines, the minidump and the exit code the
// parent sees, and how a later clean exit dates against the dump.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "tests/app/support/child.h"

namespace {

namespace fs = std::filesystem;

// Central European time with its summer-time rule: +1 h on 2 March.
constexpr const char* tz_cet = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::int64_t crash_ms = 1772456587000;  // 2026-03-02 13:03:07 UTC = 14:03:07 local
// The folder appears as the unexpanded variable, so the line is the same in every sandbox. It is
// expected even in the cases where no dump file follows.
constexpr const char* dump_line = "CRASH 0xC0000005: writing a minidump to %LOCALAPPDATA%\\Quorvane";

// A file that cannot be opened gives an empty string, which the callers' size check then reports.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian value whatever the host's byte order: bytes 93 A7 00 00 give 0x0000A793.
// The checked at() throws on a truncated dump, which fails the test instead of reading past the
// end.
std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

// Searches the whole tree, so a dump written to the wrong folder is found too. A missing folder
// sets ec and yields an empty list. The order is unspecified, which is harmless while callers
// expect at most one name.
std::vector<std::string> dumps_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        const auto name = e.path().filename().string();
        if (name.rfind("crash-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Fixes the child's clock and time zone, so the local time in the dump's name can be predicted:
// 13:03:07 UTC becomes 140307. QV_PROBE selects how the child crashes or ends.
std::map<std::string, std::optional<std::string>> crash_env(const std::string& probe, std::int64_t now_ms = crash_ms) {
    return {{"QV_PROBE", probe}, {"TZ", tz_cet}, {"QV_FAKE_NOW_UNIX_MS", std::to_string(now_ms)}};
}

// Follows one null write through everything it leaves behind: the two lines, the dump's name,
// contents and date, and the exit code.
TEST(Crash, SenderCrashLeavesBothLinesAndADumpAndEndsWithTheExceptionCode) {
    qvtest::Sandbox box;
    const auto probe = qvtest::bin("quorvane_probe");
    const fs::path dump = box.data_folder() / "crash-sender-20260302-140307.dmp";
    // A dump of an earlier crash in the same second is replaced.
    fs::create_directories(box.data_folder());
    // The filler is 1 MiB, far larger than the dump expected here. If the child overwrote the file
    // without truncating it, the old tail would keep the size at 1 MiB and the size check below
    // would fail.
    std::ofstream(dump, std::ios::binary) << std::string(1 << 20, 'x');
    const auto r = qvtest::run_child(box, {probe, "--list-apps"}, crash_env("segv"));

    EXPECT_EQ(r.exit_code, 0xC0000005u);
    const auto lines = qvtest::lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    // The crash line is expected to hold the resolved path of the executable, so links in the
    // build path are resolved before comparing.
    const std::string module = fs::canonical(probe).string();
    std::smatch m;
    // Group 1 is the module path and group 2 the hexadecimal offset inside it.
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("CRASH 0xC0000005 at (.+)\\+0x([0-9A-F]+) \\(read/write addr 0x0\\)")))
        << lines[0];
    EXPECT_EQ(m[1].str(), module);
    // An absolute address printed by mistake would be far larger than the file, so the upper bound
    // tells the two apart.
    const auto offset = std::stoull(m[2].str(), nullptr, 16);
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, fs::file_size(probe)) << "an offset into the executable";
    EXPECT_EQ(lines[1], dump_line);

    ASSERT_EQ(dumps_in(box.root()), std::vector<std::string>{dump.filename().string()});
    const std::string bytes = slurp(dump);
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_LT(bytes.size(), std::size_t{1} << 20) << "the older file was not cut";
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");
    // Only the low half of the version field is fixed by the format; the high half is left to the
    // writer, so it is masked off.
    EXPECT_EQ(u32(bytes, 4) & 0xFFFF, 0xA793u);
    EXPECT_EQ(bytes.substr(24, 8), std::string(8, '\0')) << "flags: the normal dump type";
    // The directory names an exception stream with the crash's code and address.
    const std::uint32_t streams = u32(bytes, 8), dir = u32(bytes, 12);
    std::uint32_t code = 0;
    // Each directory entry is 12 bytes: type, size and file offset. Type 6 is the exception
    // stream, whose code sits 8 bytes in. Without such a stream code stays 0 and the check after
    // the loop fails.
    for (std::uint32_t i = 0; i < streams; ++i) {
        if (u32(bytes, dir + 12 * i) == 6) code = u32(bytes, u32(bytes, dir + 12 * i + 8) + 8);
    }
    EXPECT_EQ(code, 0xC0000005u);
    qvplat::FileInfo info;
    ASSERT_EQ(qvplat::get_attributes(dump, info), qvplat::Err::ok);
    // The dump carries the child's faked time, not the machine's, which makes the comparison with
    // the marker below repeatable.
    EXPECT_EQ(info.write_time, qvplat::filetime_from_unix_ms(crash_ms));

    // A clean run afterwards leaves a marker newer than the dump.
    const auto clean = qvtest::run_child(box, {probe, "--to-rx"}, crash_env("loop:0", crash_ms + 60000));
    ASSERT_EQ(clean.exit_code, 0u) << clean.err;
    qvplat::FileInfo marker;
    // The second run's clock is 60000 ms later, so its marker must be dated one minute after the
    // dump.
    ASSERT_EQ(qvplat::get_attributes(box.data_folder() / "clean-exit-sender", marker), qvplat::Err::ok);
    EXPECT_GT(marker.write_time, info.write_time);
}

// One way of crashing and all that the parent should see of it.
struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string probe;
    std::uint32_t code;
    std::vector<std::string> err_lines;  // a '*' stands for any text
    std::string dump;                    // "" for none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CrashCases : public ::testing::TestWithParam<Row> {};

TEST_P(CrashCases, LinesDumpAndExitCode) {
    const Row& row = GetParam();
    qvtest::Sandbox box;
    std::vector<std::string> argv{qvtest::bin("quorvane_probe")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto r = qvtest::run_child(box, argv, crash_env(row.probe));

    EXPECT_EQ(r.exit_code, row.code);
    const auto lines = qvtest::lines_of(r.err);
    // Must stop the test on a mismatch, because the loop indexes err_lines by the child's line
    // count.
    ASSERT_EQ(lines.size(), row.err_lines.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& want = row.err_lines[i];
        // Only the first star is a wildcard. "CRASH 0xC00000FD at *(read/write addr 0x0)" splits
        // into a head ending in "at " and a tail starting with "(read"; a star at the end leaves
        // an empty tail that matches anything.
        const auto star = want.find('*');
        if (star != std::string::npos) {
            const std::string head = want.substr(0, star), tail = want.substr(star + 1);
            // The length test comes first: it keeps head and tail from overlapping on a short line
            // and the unsigned subtraction below from wrapping.
            EXPECT_TRUE(lines[i].size() >= head.size() + tail.size() && lines[i].rfind(head, 0) == 0 &&
                        lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
                << lines[i] << " does not match " << want;
        } else {
            EXPECT_EQ(lines[i], want);
        }
    }
    // Comparing the whole list also catches a second dump, or one under another name.
    EXPECT_EQ(dumps_in(box.root()), row.dump.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.dump});
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entry, CrashCases,
    ::testing::Values(
        // No module holds the address: "?" and the absolute address.
        Row{"jump_outside_any_module",
            {"--list-apps"},
            "jump",
            0xC0000005u,
            {"CRASH 0xC0000005 at ?+0x1234 (read/write addr 0x1234)", dump_line},
            "crash-sender-20260302-140307.dmp"},
        // An exception without parameters reports address 0.
        Row{"illegal_instruction",
            {"--list-apps"},
            "trap",
            0xC000001Du,
            {"CRASH 0xC000001D at *", "CRASH 0xC000001D: writing a minidump to %LOCALAPPDATA%\\Quorvane"},
            "crash-sender-20260302-140307.dmp"},
        // A stack overflow, on the main thread or a worker, has its own code.
        Row{"stack_overflow",
            {"--list-apps"},
            "overflow",
            0xC00000FDu,
            {"CRASH 0xC00000FD at *(read/write addr 0x0)", "CRASH 0xC00000FD: writing a minidump to %LOCALAPPDATA%\\Quorvane"},
            "crash-sender-20260302-140307.dmp"},
        Row{"worker_thread_stack_overflow",
            {"--list-apps"},
            "thread-overflow",
            0xC00000FDu,
            {"CRASH 0xC00000FD at *(read/write addr 0x0)", "CRASH 0xC00000FD: writing a minidump to %LOCALAPPDATA%\\Quorvane"},
            "crash-sender-20260302-140307.dmp"},
        Row{"short_thread_stack_overflow",
            {"--list-apps"},
            "short-thread-overflow",
            0xC00000FDu,
            {"CRASH 0xC00000FD at *(read/write addr 0x0)", "CRASH 0xC00000FD: writing a minidump to %LOCALAPPDATA%\\Quorvane"},
            "crash-sender-20260302-140307.dmp"},
        Row{"worker_thread_null_write",
            {"--list-apps"},
            "thread-segv",
            0xC0000005u,
            {"CRASH 0xC0000005 at *(read/write addr 0x0)", dump_line},
            "crash-sender-20260302-140307.dmp"},
        // A signal sent by a process, not raised by a fault, has no access
        // address (the field would hold the sender's pid).
        Row{"signal_sent_by_a_process",
            {"--list-apps"},
            "kill-segv",
            0xC0000005u,
            {"CRASH 0xC0000005 at *(read/write addr 0x0)", dump_line},
            "crash-sender-20260302-140307.dmp"},
        // An exception of a kind the wrapper does not report reaches the filter.
        Row{"uncaught_foreign_exception",
            {"--list-apps"},
            "throw-int",
            0xE06D7363u,
            {"CRASH 0xE06D7363 at *", "CRASH 0xE06D7363: writing a minidump to %LOCALAPPDATA%\\Quorvane"},
            "crash-sender-20260302-140307.dmp"},
        // Without a tag the dump carries the executable's name; the tray's filter
        // prints only the minidump line.
        Row{"untagged_tray_filter", {}, "untagged-segv", 0xC0000005u, {dump_line}, "crash-quorvane_probe-20260302-140307.dmp"},
        // The preview ends with the exception code, silently and without a dump.
        Row{"preview_crash", {"--preview"}, "segv", 0xC0000005u, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The dump and the exit code must not depend on anyone reading the CRASH lines, so the lines
// themselves are not checked here.
TEST(Crash, WithStandardErrorClosedTheDumpAndCodeStay) {
    qvtest::Sandbox box;
    const auto r = qvtest::run_child_reader_gone(box, {qvtest::bin("quorvane_probe"), "--list-apps"}, crash_env("segv"),
                                                 /*close_out=*/false);
    EXPECT_EQ(r.exit_code, 0xC0000005u);
    EXPECT_EQ(dumps_in(box.root()), std::vector<std::string>{"crash-sender-20260302-140307.dmp"});
}

TEST(Crash, WithoutADataFolderTheLinesStayAndNoDumpIsWritten) {
    qvtest::Sandbox box;
    auto env = crash_env("segv");
    // Makes the lookup of the local application data folder fail inside the child, leaving the
    // dump without a destination.
    env["QV_FAULTS"] = "known_folder.unavailable:local_app_data";
    const auto r = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--list-apps"}, env);
    EXPECT_EQ(r.exit_code, 0xC0000005u);
    ASSERT_EQ(qvtest::lines_of(r.err).size(), 2u) << r.err;
    EXPECT_EQ(qvtest::lines_of(r.err)[1], dump_line);
    EXPECT_TRUE(dumps_in(box.root()).empty()) << "never in the working folder or a folder root";
}

// Pins the limit from both sides: a path of 324 characters leaves no dump, one of 323 does.
TEST(Crash, ADumpPathLongerThan323CharactersIsNotWritten) {
    qvtest::Sandbox box;
    // <local>/<deep>/Quorvane/crash-sender-20260302-140307.dmp: 324 characters.
    const std::string tail = "/Quorvane/crash-sender-20260302-140307.dmp";
    fs::path local = box.root() / "local";
    // The tail has 42 characters, so the folder must be exactly 282 long.
    const std::size_t want = 324 - tail.size();
    while (local.string().size() < want) {
        const std::size_t rest = want - local.string().size();  // separator included
        std::size_t n = rest - 1;
        // Names stay at 100 characters or fewer, below the usual limit for one path component.
        // With rest = 102, a name of 100 plus its separator would leave 1, room for a separator
        // but no name, so 99 is taken and 2 remain. From a length of 40 the names are 100, 100 and
        // 39: 40 + 101 + 101 + 40 = 282.
        if (n > 100) n = rest - 101 == 1 ? 99 : 100;
        local /= std::string(n, 'd');
    }
    // Also stops the test when the sandbox's own path is already too long for the loop to reach
    // the exact length.
    ASSERT_EQ(local.string().size() + tail.size(), 324u);
    fs::create_directories(local);
    auto env = crash_env("segv");
    env["LOCALAPPDATA"] = local.string();
    const auto r = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--list-apps"}, env);
    EXPECT_EQ(r.exit_code, 0xC0000005u);
    EXPECT_EQ(qvtest::lines_of(r.err).size(), 2u) << r.err;
    // The length limit holds back only the file: the folder for it is still created.
    EXPECT_TRUE(fs::is_directory(local / "Quorvane"));
    EXPECT_TRUE(dumps_in(box.root()).empty());

    // One character less is written.
    const fs::path shorter = local.parent_path() / std::string(local.filename().string().size() - 1, 'e');
    fs::create_directories(shorter);
    env["LOCALAPPDATA"] = shorter.string();
    const auto r2 = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--list-apps"}, env);
    EXPECT_EQ(r2.exit_code, 0xC0000005u);
    EXPECT_TRUE(fs::exists(shorter / "Quorvane" / "crash-sender-20260302-140307.dmp"));
}

}  // namespace
