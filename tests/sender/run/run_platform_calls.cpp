// What the sender's start-up and loop ask of the platform: the previous crash
// it may report, the GPU thread priority, the wait or flush after each
// conversion, and the loop's timer period and priority.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/fault.h"
#include "platform/gpu/device.h"
#include "platform/process/process.h"
#include "platform/process/timer_period.h"
#include "sender/start/crash_report.h"
#include "sender/media/gpu_pacing.h"
#include "sender/loop/loop_timing.h"

namespace {

using namespace qvsend;
namespace gpu = qvplat::gpu;

struct Faults : ::testing::Test {
    void TearDown() override { qvplat::fault::clear_all(); }
    std::shared_ptr<gpu::Device> device() {
        std::shared_ptr<gpu::Device> d;
        EXPECT_EQ(gpu::Device::create(0, d), gpu::s_ok);
        return d;
    }
};

TEST(CrashReport, KeptOnlyWithConsentFromBeforeTheCrash) {
    const std::int64_t crash = 133000000000000000LL;
    struct Case {
        std::int64_t crash;
        std::uint64_t consent;
        std::uint64_t reported;
    };
    const Case cases[] = {
        {crash, 132000000000000000ULL, static_cast<std::uint64_t>(crash)},   // consent first
        {crash, static_cast<std::uint64_t>(crash), static_cast<std::uint64_t>(crash)},   // same moment
        {crash, static_cast<std::uint64_t>(crash) + 1, 0},                 // consent came later
        {crash, 0, 0},                                                      // never consented
        {0, 132000000000000000ULL, 0},                                      // no crash
        {-5, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_to_report(c.crash, c.consent), c.reported) << c.consent;
}

TEST_F(Faults, GpuPriorityLineSaysWhetherTheDeviceTookIt) {
    auto d = device();
    EXPECT_EQ(apply_gpu_priority(*d, 5), "GPU thread priority 5: set\n");
    EXPECT_EQ(d->gpu_thread_priority(), 5);
    EXPECT_EQ(apply_gpu_priority(*d, 9), "GPU thread priority 9: refused\n");
    qvplat::fault::set("gpu.thread_priority", 1);
    EXPECT_EQ(apply_gpu_priority(*d, -2), "GPU thread priority -2: refused\n");
    EXPECT_EQ(d->gpu_thread_priority(), 5);
}

TEST_F(Faults, AfterTheBlitWaitOrFlushByTheSwitches) {
    struct Case {
        bool gpu_sync, flush;
        std::uint64_t polls, flushes;
    };
    // --gpu-sync wins over --flush; the device is busy for two polls.
    const Case cases[] = {{false, false, 0, 0}, {false, true, 0, 2}, {true, false, 4, 0}, {true, true, 4, 0}};
    for (const auto& c : cases) {
        auto d = device();
        GpuSettle g;
        g.gpu_sync = c.gpu_sync;
        g.flush = c.flush;
        qvplat::fault::set("gpu.query_busy", 2);
        settle_after_blit(*d, g);
        qvplat::fault::clear_all();
        settle_after_blit(*d, g);
        EXPECT_EQ(d->query_polls(), c.polls) << c.gpu_sync << c.flush;
        EXPECT_EQ(d->flushes(), c.flushes) << c.gpu_sync << c.flush;
    }
}

TEST_F(Faults, NoEventQueryMeansNoWaitAndNoSecondTry) {
    auto d = device();
    GpuSettle g;
    g.gpu_sync = true;
    qvplat::fault::set("gpu.create_query");
    settle_after_blit(*d, g);
    qvplat::fault::clear_all();
    settle_after_blit(*d, g);
    EXPECT_TRUE(g.query_failed);
    EXPECT_EQ(g.query, nullptr);
    EXPECT_EQ(d->query_polls(), 0u);
}

TEST_F(Faults, LoopTimingHoldsTheOneMillisecondPeriodUntilItEnds) {
    {
        LoopTiming t;
        t.begin();
        EXPECT_TRUE(t.period_held());
        EXPECT_EQ(qvplat::timer_period_requests(), std::vector<std::uint32_t>{1});
        // Tests run as root: the raise is taken and shows as a lower nice value.
        if (t.priority_raised()) {
            EXPECT_LT(getpriority(PRIO_PROCESS, static_cast<id_t>(qvplat::current_thread_id())), 0);
        }
        t.end();
        EXPECT_TRUE(qvplat::timer_period_requests().empty());
        t.begin();
    }
    EXPECT_TRUE(qvplat::timer_period_requests().empty());   // the destructor gave it back
    qvplat::set_current_thread_priority(qvplat::Priority::normal);
}

TEST_F(Faults, RefusedPeriodIsNotGivenBack) {
    ASSERT_EQ(qvplat::time_begin_period(1), qvplat::timerr_noerror);   // someone else's request
    {
        qvplat::fault::set("timer.begin_period", 1);
        LoopTiming t;
        t.begin();
        EXPECT_FALSE(t.period_held());
    }
    EXPECT_EQ(qvplat::timer_period_requests(), std::vector<std::uint32_t>{1});
    qvplat::time_end_period(1);
}

}  // namespace
