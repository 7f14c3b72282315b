// The crash stand-in's local time: a filter runs inside a signal handler, so
// the local time comes from offsets taken at installation. It must agree with
// the C library's local time, across summer-time changes too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/system/clock.h"
#include "platform/process/crash.h"

namespace {

// Exists to be installed, since installation is what records the offsets. No crash happens here,
// so it is not called.
int quiet_filter(const qvplat::CrashRecord&) { return qvplat::exception_execute_handler; }

struct Row {
    const char* name;
    const char* tz;
    std::int64_t unix_ms;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CrashLocalTime : public ::testing::TestWithParam<Row> {
protected:
    // The fake clock and the time zone are process-wide and would otherwise carry over into later
    // tests.
    void TearDown() override {
        qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_P(CrashLocalTime, MatchesTheLibraryAtAndAroundOffsetChanges) {
    ::setenv("TZ", GetParam().tz, 1);
    ::tzset();
    // One second before the moment, the moment itself, its last millisecond and the next second.
    // When summer time starts in the central Europe row, -1000 gives 01:59:59 and 0 gives
    // 03:00:00.
    for (std::int64_t delta : {-1000, 0, 999, 1000}) {
        const std::int64_t ms = GetParam().unix_ms + delta;
        // The fake time comes first, because the filter, installed again for each step, takes its
        // offsets from the clock as it then stands.
        qvplat::set_fake_wall_clock_unix_ms(ms);
        qvplat::set_unhandled_exception_filter(quiet_filter);
        const qvplat::SystemTime want = qvplat::local_time();
        const qvplat::SystemTime got = qvplat::crash_local_time();
        EXPECT_EQ(got.year, want.year) << ms;
        EXPECT_EQ(got.month, want.month) << ms;
        EXPECT_EQ(got.day, want.day) << ms;
        EXPECT_EQ(got.day_of_week, want.day_of_week) << ms;
        EXPECT_EQ(got.hour, want.hour) << ms;
        EXPECT_EQ(got.minute, want.minute) << ms;
        EXPECT_EQ(got.second, want.second) << ms;
        // Times before 1970 need rounding down: -86400000 + 999 is -86399001, whose plain
        // remainder by 1000 is -1, while the right value is 999.
        EXPECT_EQ(got.milliseconds, want.milliseconds) << ms;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, CrashLocalTime,
    ::testing::Values(Row{"utc", "UTC0", 1772456587000},  // 2026-03-02 13:03:07
                      Row{"central_europe_winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1772456587000},
                      Row{"central_europe_summer_starts", "CET-1CEST,M3.5.0,M10.5.0/3", 1774746000000},
                      Row{"central_europe_summer_ends", "CET-1CEST,M3.5.0,M10.5.0/3", 1792890000000},
                      Row{"us_east_summer_starts", "EST5EDT,M3.2.0,M11.1.0", 1772953200000},
                      Row{"half_hour_zone_leap_day", "<+0530>-5:30", 951782400000},
                      Row{"before_1970", "UTC0", -86400000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
