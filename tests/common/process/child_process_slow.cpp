// run_capture_output's own limit: a child that never ends is ended after 5 s.
#include "common/process/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/platform/child_modes.h"

namespace {

TEST(RunCaptureOutputSlow, DefaultLimitIsFiveSeconds) {
    EXPECT_EQ(qv::capture_output_timeout_ms, 5000);
    const std::string marker = "default-limit-" + std::to_string(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    // No limit is passed here, so the default one has to end the child, whose sleep is a minute
    // long.
    EXPECT_EQ(qv::run_capture_output(qvtest::child_argv({"print_sleep", marker, "60000"})), marker);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // 100 ms are allowed below the limit, and 2.5 s above it for a busy machine.
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 7500);
}

}  // namespace
