/*
 * Runs a helper program in several modes and checks the text that run_capture_output returns for
 * it. The cases cover large output, merged streams, output close to exit, a time limit, programs
 * that can't start and calls from several threads. The helper's arguments come from child_argv,
 * and its printed pattern is rebuilt here for comparison.
 */
#include "common/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/platform/child_modes.h"

namespace {

using qvtest::child_argv;

// Must stay in step with the child's "print" mode. Letters run from 'a' to 'z' by position, and
// every hundredth byte is a newline: position 99 would be 'v' but holds '\n'.
std::string expected_print(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back((i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26));
    return s;
}

// Whether any process on the machine has `arg` among its arguments.
bool process_with_argument(const std::string& arg) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string item;
        // Linux ends each argument in cmdline with a zero byte, so this compares whole arguments.
        // Entries of /proc without a readable cmdline give no items and are passed over.
        while (std::getline(in, item, '\0')) {
            if (item == arg) return true;
        }
    }
    return false;
}

TEST(RunCaptureOutput, ReturnsEverythingAChildPrints) {
    // The large case hangs until the time limit if the parent waits for exit before it reads,
    // because the child blocks on a full pipe.
    for (std::size_t n : {0u, 3000u, 300000u}) {  // the last is far more than a pipe buffer
        EXPECT_EQ(qv::run_capture_output(child_argv({"print", std::to_string(n)})), expected_print(n)) << n;
    }
}

TEST(RunCaptureOutput, CommandLineIsSplitNotShellInterpreted) {
    const std::string line = qvplat::join_command_line(child_argv({"env", "HOME;echo injected"}));
    EXPECT_EQ(qv::run_capture_output(line), "<unset>");
}

TEST(RunCaptureOutput, StdoutAndStderrInterleaved) {
    // The order across the two streams holds only if both end in the same pipe.
    EXPECT_EQ(qv::run_capture_output(child_argv({"interleave"})), "out1\nerr1\nout2\n");
}

TEST(RunCaptureOutput, OutputWrittenJustBeforeExitIsKept) {
    EXPECT_EQ(qv::run_capture_output(child_argv({"late", "tail", "60"})), "tail");
}

TEST(RunCaptureOutput, TimeOutEndsTheChildAndKeepsWhatItPrinted) {
    // A short limit stands in for the 5 s one; the child would sleep a minute.
    const std::string marker = "partial-" + std::to_string(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    // The marker is both the printed text and an argument of the child, so it can be looked for in
    // /proc afterwards.
    EXPECT_EQ(qv::run_capture_output(child_argv({"print_sleep", marker, "60000"}), 2000), marker);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 4000);
    // The child has been ended: no process carries the marker any more.
    EXPECT_FALSE(process_with_argument(marker));
}

TEST(RunCaptureOutput, MissingProgramGivesEmptyText) {
    EXPECT_EQ(qv::run_capture_output("/nonexistent/quorvane-no-such-program --x"), "");
    EXPECT_EQ(qv::run_capture_output(std::vector<std::string>{}), "");
    EXPECT_EQ(qv::run_capture_output(""), "");
}

TEST(RunCaptureOutput, SeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own element of a vector that no longer grows, so no lock is
        // needed; i is copied because the loop changes it.
        threads.emplace_back([&, i] { results[i] = qv::run_capture_output(child_argv({"print", "5000"})); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected_print(5000));
}

TEST(SpawnLock, IsOneLockForTheProcess) {
    EXPECT_EQ(&qv::spawn_lock(), &qv::spawn_lock());
}

}  // namespace
