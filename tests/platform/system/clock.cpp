/*
 * Checks wall-clock readings, their conversions and the monotonic clocks against known values.
 * File times count units of 100 ns, so 10000 of them make one millisecond. The wall clock can be
 * pinned inside the process or, for a child, through its environment. The pin and the time zone
 * belong to the whole process, so a test that changes one puts it back before it ends.
 */
#include "platform/system/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/process/process.h"
#include "tests/platform/child_modes.h"
#include "tests/support/env_guard.h"
#include "tests/support/pipe_text.h"

namespace {

TEST(Clock, FileTimeAndUnixTimeConvert) {
    EXPECT_EQ(qvplat::filetime_from_unix_ms(0), qvplat::filetime_unix_epoch);
    EXPECT_EQ(qvplat::unix_ms_from_filetime(qvplat::filetime_unix_epoch), 0);
    // The 123 ms would be lost if either conversion went through whole seconds.
    const std::int64_t ms = 1700000000123;
    EXPECT_EQ(qvplat::unix_ms_from_filetime(qvplat::filetime_from_unix_ms(ms)), ms);
    const auto now_ft = qvplat::file_time_now();
    const auto now_ms = qvplat::unix_time_ms();
    EXPECT_NEAR(static_cast<double>(qvplat::unix_ms_from_filetime(now_ft)), static_cast<double>(now_ms), 1000.0);
}

TEST(Clock, PinnedWallClockDrivesEveryWallReading) {
    const std::int64_t pin = 1709294400250;  // 2024-03-01 12:00:00.250 UTC, a Friday
    qvplat::set_fake_wall_clock_unix_ms(pin);
    EXPECT_EQ(qvplat::unix_time_ms(), pin);
    EXPECT_EQ(qvplat::file_time_now(), qvplat::filetime_from_unix_ms(pin));
    const qvplat::SystemTime t = qvplat::utc_time();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.day_of_week, 5);
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.milliseconds, 250);
    // The monotonic clocks are not affected.
    const auto tick = qvplat::tick_count_ms();
    EXPECT_GT(tick, 0u);
    // Removes the pin; otherwise later tests in this process would go on reading it.
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
    EXPECT_GT(qvplat::unix_time_ms(), 1700000000000);
}

TEST(Clock, LocalTimeFollowsTheTimeZone) {
    qvtest::EnvGuard env;
    env.set("TZ", "UTC-2");  // POSIX sign: two hours east of UTC
    ::tzset();
    const auto ft = qvplat::filetime_from_unix_ms(1709294400000);  // 12:00 UTC
    EXPECT_EQ(qvplat::local_time_of(ft).hour, 14);
    EXPECT_EQ(qvplat::utc_time_of(ft).hour, 12);
    // TZ has to be back before the second tzset, which takes the zone from the environment at the
    // time of the call.
    env.restore();
    ::tzset();
}

TEST(Clock, BeforeTheUnixEpoch) {
    const auto t = qvplat::utc_time_of(qvplat::filetime_unix_epoch - 10000);  // 1 ms before 1970
    EXPECT_EQ(t.year, 1969);
    // The time must round down to 23:59:59.999; splitting a negative count toward zero would not
    // give 999.
    EXPECT_EQ(t.milliseconds, 999);
}

TEST(Clock, PerformanceCounterAndTickCountShareATimeLine) {
    EXPECT_EQ(qvplat::perf_frequency(), 10000000);
    const auto t0 = qvplat::tick_count_ms();
    // The counter is read between two ticks, so its value in milliseconds must lie between them.
    // At 10 MHz, dividing by 10000 gives milliseconds: 123456789 becomes 12345.
    const auto q = qvplat::perf_counter();
    const auto t1 = qvplat::tick_count_ms();
    EXPECT_GE(static_cast<std::uint64_t>(q / 10000), t0);
    EXPECT_LE(static_cast<std::uint64_t>(q / 10000), t1);
}

TEST(Clock, EnvironmentPinReachesAChildProcess) {
    qvplat::SpawnOptions o;
    o.argv = qvtest::child_argv({"now"});
    o.env_changes[qvplat::fake_now_env] = "1709294400000";
    o.out = qvplat::Stdio::pipe();
    qvplat::Spawned s;
    ASSERT_EQ(qvplat::spawn(o, s), qvplat::Err::ok);
    EXPECT_EQ(qvtest::read_all(s.out), "1709294400000");
}

}  // namespace
