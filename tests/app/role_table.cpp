// The entry picks the role from the command line: run as a child, the test
// build of the entry reports which role function it reached and with what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/support/child.h"

namespace {

struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string role;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name alone,
// not as a dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RoleTable : public ::testing::TestWithParam<Row> {};

TEST_P(RoleTable, PicksTheRoleAndHandsOverTheWholeCommandLine) {
    const Row& row = GetParam();
    qvtest::Sandbox box;
    std::vector<std::string> argv{qvtest::bin("quorvane_probe")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The probe returns 7 from whichever role it reaches, a code that neither a plain success (0)
    // nor a failed start (0xFFFFFFFF) gives.
    const auto r = qvtest::run_child(box, argv, {{"QV_PROBE", "ret:7"}});

    // argc counts the program path as well, but only the arguments after it are printed. For
    // --display 1 --preview the line is "role=preview argc=4 [--display] [1] [--preview]".
    std::string expected = "role=" + row.role + " argc=" + std::to_string(argv.size());
    for (const auto& a : row.args) expected += " [" + a + "]";
    // Stops here when nothing was printed, since the next line indexes the first entry.
    ASSERT_FALSE(qvtest::lines_of(r.out).empty()) << r.err;
    EXPECT_EQ(qvtest::lines_of(r.out)[0], expected);
    EXPECT_EQ(r.exit_code, 7u) << "the role's exit code is the process exit code";
}

// The rows pin the matching rules. An exact --preview wins at any position, even where it stands
// as another option's value; otherwise an exact sender option picks the sender, and everything
// else falls to the tray. Other capitals, a single dash or a joined "=1" make a different word, so
// "--preview=1 --list-audio" is a sender. Names become part of the test names and must stay
// unique.
INSTANTIATE_TEST_SUITE_P(
    Entry, RoleTable,
    ::testing::Values(
        Row{"no_arguments", {}, "tray"},
        Row{"one_tool_option", {"--list-apps"}, "sender"},
        Row{"last_table_entry", {"--remote-invite"}, "sender"},
        Row{"preview_after_a_sender_option", {"--display", "1", "--preview"}, "preview"},
        Row{"preview_as_a_value", {"--exe", "--preview"}, "preview"},
        Row{"preview_first", {"--preview", "--list-apps"}, "preview"},
        Row{"sender_option_as_a_value", {"--render", "--synthetic"}, "sender"},
        Row{"tray_render", {"--render", "/tmp/card.bmp"}, "tray"},
        Row{"only_other_options", {"--no-ui", "--quiet", "--w", "1280"}, "tray"},
        Row{"capitals", {"--DISPLAY", "1"}, "tray"},
        Row{"value_joined_by_equals", {"--display=1"}, "tray"},
        Row{"single_dash", {"-display", "1"}, "tray"},
        Row{"no_dashes", {"display"}, "tray"},
        Row{"preview_in_capitals", {"--Preview"}, "tray"},
        Row{"preview_with_equals", {"--preview=1", "--list-audio"}, "sender"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
