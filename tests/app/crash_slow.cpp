// A crash whose dump never gets written still ends: the watchdog ends the
// process with the exception code 15 seconds after the crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/app/support/child.h"

namespace {

TEST(CrashWatchdog, EndsAProcessWhoseDumpHangs) {
    qvtest::Sandbox box;
    // A named pipe in place of the dump: opening it for writing blocks forever.
    std::filesystem::create_directories(box.data_folder());
    const auto dump = box.data_folder() / "crash-sender-20260302-130307.dmp";
    ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);

    const auto start = std::chrono::steady_clock::now();
    const auto r = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--list-apps"},
                                     {{"QV_PROBE", "segv"}, {"TZ", "UTC0"}, {"QV_FAKE_NOW_UNIX_MS", "1772456587000"}},
                                     60000);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(r.finished) << "still running after a minute";
    EXPECT_EQ(r.exit_code, 0xC0000005u);
    EXPECT_EQ(qvtest::lines_of(r.err).size(), 2u) << r.err;
    EXPECT_GE(took, std::chrono::seconds(14)) << "ended by the watchdog, not by the dump";
}

}  // namespace
