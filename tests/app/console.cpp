// Where the lines of a process go when it was started without a standard
// output: a sender writes to the console (terminal) it was started from, a
// sender with an output of its own keeps it, and a process with no console
// at all writes nowhere, never into a file it opened later.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/support/child.h"

namespace {

struct Row {
    const char* name;
    std::vector<std::string> args;
    qvtest::TerminalSetup setup;
    std::vector<std::string> tty, out, err;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Console : public ::testing::TestWithParam<Row> {};

TEST_P(Console, LinesGoToTheRightPlace) {
    const Row& row = GetParam();
    qvtest::Sandbox box;
    const auto file = box.root() / "opened-by-the-child";
    std::vector<std::string> argv{qvtest::bin("quorvane_probe")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto r = qvtest::run_child_on_terminal(box, argv, {{"QV_PROBE", "print-after-open:" + file.string()}}, row.setup);

    if (r.err == qvtest::no_terminal) GTEST_SKIP() << "this machine makes no pseudo-terminals";
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(qvtest::lines_of(r.tty), row.tty);
    EXPECT_EQ(qvtest::lines_of(r.out), row.out);
    EXPECT_EQ(qvtest::lines_of(r.err), row.err);
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "") << "printed lines landed in an opened file";
}

const std::string sender_line = "role=sender argc=2 [--list-apps]";

INSTANTIATE_TEST_SUITE_P(
    Entry, Console,
    ::testing::Values(
        // Both streams are reopened on the console.
        Row{"sender_without_output_writes_to_its_console",
            {"--list-apps"},
            {.stdout_closed = true, .terminal = true},
            {sender_line, "out after open", "err after open"},
            {},
            {}},
        Row{"sender_with_output_keeps_it",
            {"--list-apps"},
            {.stdout_closed = false, .terminal = true},
            {},
            {sender_line, "out after open"},
            {"err after open"}},
        Row{"sender_without_output_or_console_writes_nowhere",
            {"--list-apps"},
            {.stdout_closed = true, .terminal = false},
            {},
            {},
            {"err after open"}},
        // Only the sender attaches to a console.
        Row{"tray_without_output_does_not_attach",
            {},
            {.stdout_closed = true, .terminal = true},
            {},
            {},
            {"err after open"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
