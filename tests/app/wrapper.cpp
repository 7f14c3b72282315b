// The wrapper around the sender and preview roles: escaping exceptions become
// exit code 10 with the lines of their kind, and only a sender that returned 0
// after entering its main loop leaves a clean-exit marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "tests/app/support/child.h"

namespace {

// Expected as a second line after a platform error that escapes the sender; a std exception gets
// no such line.
constexpr const char* hint =
    "(window capture needs the user's desktop session: run it on the gaming PC desktop, not over ssh)";

// One run: `probe` is the QV_PROBE action, `err_lines` the complete standard error, and `marker`
// whether the clean-exit file must exist afterwards.
struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string probe;
    std::uint32_t code;
    std::vector<std::string> err_lines;
    bool marker;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Wrapper : public ::testing::TestWithParam<Row> {};

TEST_P(Wrapper, ExitCodeLinesAndMarker) {
    const Row& row = GetParam();
    qvtest::Sandbox box;
    const std::int64_t now_ms = 1772456587000;  // 2026-03-02 13:03:07 UTC
    std::vector<std::string> argv{qvtest::bin("quorvane_probe")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The fixed clock lets the marker's time be compared exactly.
    const auto r = qvtest::run_child(box, argv, {{"QV_PROBE", row.probe}, {"QV_FAKE_NOW_UNIX_MS", std::to_string(now_ms)}});

    EXPECT_EQ(r.exit_code, row.code) << r.err;
    // Compares the whole output, so a row with no lines also proves that nothing was printed, as
    // for exceptions that escape the preview.
    EXPECT_EQ(qvtest::lines_of(r.err), row.err_lines);
    const auto marker = box.data_folder() / "clean-exit-sender";
    qvplat::FileInfo info;
    const bool has_marker = qvplat::get_attributes(marker, info) == qvplat::Err::ok;
    EXPECT_EQ(has_marker, row.marker);
    if (has_marker) {
        // The marker has no content; its write time is the information it carries.
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.write_time, qvplat::filetime_from_unix_ms(now_ms)) << "stamped with the wall clock";
    }
}

// The probe reads throw-com's code as hex up to the first colon. "8000FFFF" has no colon, so its
// message is empty and the expected line ends in a space after the colon. The loop rows separate
// the marker's conditions: a sender needs both the entered loop and code 0, so "loop:5" and
// "ret:0" leave none, and a preview leaves none even with "loop:0".
INSTANTIATE_TEST_SUITE_P(
    Entry, Wrapper,
    ::testing::Values(
        Row{"std_exception", {"--synthetic"}, "throw-std:no encoder", 10, {"error: no encoder"}, false},
        Row{"platform_error",
            {"--window", "0x1"},
            "throw-com:80070005:Access is denied.",
            10,
            {"error 0x80070005: Access is denied.", hint},
            false},
        Row{"platform_error_without_message", {"--list-audio"}, "throw-com:8000FFFF", 10, {"error 0x8000FFFF: ", hint}, false},
        Row{"preview_std_exception", {"--preview"}, "throw-std:camera", 10, {}, false},
        Row{"preview_other_exception", {"--preview"}, "throw-int", 10, {}, false},
        Row{"zero_before_main_loop", {"--list-apps"}, "ret:0", 0, {}, false},
        Row{"zero_after_main_loop", {"--to-rx"}, "loop:0", 0, {}, true},
        Row{"failure_after_main_loop", {"--to-rx"}, "loop:5", 5, {}, false},
        Row{"preview_zero", {"--preview"}, "loop:0", 0, {}, false},
        // Codes beyond an exit status reach the parent whole; 256 never reads as 0.
        Row{"code_256", {"--list-apps"}, "ret:256", 256, {}, false},
        Row{"code_above_a_byte", {"--list-apps"}, "ret:70000", 70000, {}, false},
        Row{"tray_code_256", {}, "ret:256", 256, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A role whose standard output lost its reader keeps running: its writes
// fail and it ends with its own code.
TEST(Wrapper, StandardOutputWithoutAReaderFailsWritesInsteadOfEndingTheProcess) {
    // These three command lines reach the sender, the preview and the tray in turn.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--list-apps"}, std::vector<std::string>{"--preview"},
                                                  std::vector<std::string>{}}) {
        qvtest::Sandbox box;
        std::vector<std::string> argv{qvtest::bin("quorvane_probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the
        // process. Getting code 7 shows that the role lived on, and the single error line shows
        // that it saw a write fail, not that it ran through all its lines.
        const auto r = qvtest::run_child_reader_gone(box, argv, {{"QV_PROBE", "spam:7"}}, /*close_out=*/true);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exit_code, 7u) << (args.empty() ? "tray" : args[0]);
        EXPECT_EQ(qvtest::lines_of(r.err), std::vector<std::string>{"stdout write failed"});
    }
}

TEST(Wrapper, SenderMakesTheDataFolderPrivate) {
    qvtest::Sandbox box;
    const auto r = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--list-apps"}, {{"QV_PROBE", "ret:0"}});
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    const auto st = std::filesystem::status(box.data_folder());
    ASSERT_TRUE(std::filesystem::is_directory(st));
    // The mask leaves out the special bits, and the rest must be exactly 0700: full access for the
    // owner and none for group or others.
    EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(Wrapper, CleanExitRefreshesAnOlderMarker) {
    qvtest::Sandbox box;
    const std::vector<std::string> argv{qvtest::bin("quorvane_probe"), "--to-rx"};
    auto r = qvtest::run_child(box, argv, {{"QV_PROBE", "loop:0"}, {"QV_FAKE_NOW_UNIX_MS", "1772456587000"}});
    ASSERT_EQ(r.exit_code, 0u);
    // The same sandbox is used again with a clock 3,413 seconds later, so the marker already
    // exists. Creating it only when absent would leave the first run's time and fail the last
    // check.
    r = qvtest::run_child(box, argv, {{"QV_PROBE", "loop:0"}, {"QV_FAKE_NOW_UNIX_MS", "1772460000000"}});
    ASSERT_EQ(r.exit_code, 0u);
    qvplat::FileInfo info;
    ASSERT_EQ(qvplat::get_attributes(box.data_folder() / "clean-exit-sender", info), qvplat::Err::ok);
    EXPECT_EQ(info.write_time, qvplat::filetime_from_unix_ms(1772460000000));
}

}  // namespace
