// The timer-period requests and the GPU device's priority, flush and event
// query, as the sender's loop uses them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fault.h"
#include "platform/gpu/device.h"
#include "platform/process/timer_period.h"

namespace {

using namespace qvplat;

// Clearing in TearDown also covers a test that an ASSERT ends early, so an armed fault can't reach
// the next one.
struct Faults : ::testing::Test {
    void TearDown() override { fault::clear_all(); }
};

TEST_F(Faults, TimerPeriodRequestsAreKeptUntilEachIsEnded) {
    EXPECT_EQ(time_begin_period(1), timerr_noerror);
    EXPECT_EQ(time_begin_period(5), timerr_noerror);
    // Requests are listed one by one, in the order made, not merged into the shortest period.
    EXPECT_EQ(timer_period_requests(), (std::vector<std::uint32_t>{1, 5}));
    EXPECT_EQ(time_end_period(2), timerr_nocando);   // never asked for
    EXPECT_EQ(time_end_period(1), timerr_noerror);
    EXPECT_EQ(time_end_period(1), timerr_nocando);   // already ended
    EXPECT_EQ(time_end_period(5), timerr_noerror);
    EXPECT_TRUE(timer_period_requests().empty());
    EXPECT_EQ(time_begin_period(0), timerr_nocando);
    // The count of 1 makes the next request fail, and a failed request must leave no entry behind.
    fault::set("timer.begin_period", 1);
    EXPECT_EQ(time_begin_period(1), timerr_nocando);
    EXPECT_TRUE(timer_period_requests().empty());
}

TEST_F(Faults, GpuThreadPriorityRangeAndRefusal) {
    std::shared_ptr<gpu::Device> d;
    ASSERT_EQ(gpu::Device::create(0, d), gpu::s_ok);
    struct Case {
        int priority;
        bool refuse;
        std::uint32_t hr;
        int kept;
    };
    // The cases share one device and depend on their order: after -7 is accepted, the refused 8,
    // -8 and 3 must leave -7 in place. The accepted range is -7 to 7.
    const Case cases[] = {
        {7, false, gpu::s_ok, 7},        {-7, false, gpu::s_ok, -7},
        {8, false, gpu::e_invalidarg, -7}, {-8, false, gpu::e_invalidarg, -7},
        {3, true, 0x80070005u, -7},
    };
    for (const auto& c : cases) {
        // Armed for one call, right before the setter it is meant for.
        if (c.refuse) fault::set("gpu.thread_priority", 1);
        EXPECT_EQ(d->set_gpu_thread_priority(c.priority), c.hr) << c.priority;
        EXPECT_EQ(d->gpu_thread_priority(), c.kept) << c.priority;
    }
}

TEST_F(Faults, EventQueryIsDoneAfterTheBusyPolls) {
    std::shared_ptr<gpu::Device> d;
    ASSERT_EQ(gpu::Device::create(0, d), gpu::s_ok);
    std::unique_ptr<gpu::EventQuery> q;
    ASSERT_EQ(d->create_event_query(q), gpu::s_ok);
    EXPECT_EQ(d->get_query_data(*q), gpu::e_invalidarg);   // not issued yet
    d->end_query(*q);
    // The count is the number of polls that answer busy: two give s_false and the third is done.
    fault::set("gpu.query_busy", 2);
    EXPECT_EQ(d->get_query_data(*q), gpu::s_false);
    EXPECT_EQ(d->get_query_data(*q), gpu::s_false);
    EXPECT_EQ(d->get_query_data(*q), gpu::s_ok);
    // The poll refused before end_query counts too: 1 + 2 + 1 = 4.
    EXPECT_EQ(d->query_polls(), 4u);
    fault::set("gpu.create_query", 1);
    std::unique_ptr<gpu::EventQuery> none;
    EXPECT_EQ(d->create_event_query(none), 0x80004005u);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
