// sender_stop_event_exists, asked from a child while this process holds (or
// does not hold) the sender's stop event in the same session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/process/stop_event.h"
#include "platform/process/kernel_objects.h"
#include "tests/app/support/child.h"

namespace {

class StopEvent : public ::testing::Test {
protected:
    // The test process creates the event itself, so it has to use the same simulated machine
    // folder that the sandbox gives its children; otherwise the child would look for the event
    // somewhere else.
    void SetUp() override { ::setenv("QUORVANE_SIM", (box.root() / "sim").c_str(), 1); }
    void TearDown() override { ::unsetenv("QUORVANE_SIM"); }

    // The probe prints its role line first, so the answer is the second line. With fewer lines the
    // whole output is returned, which makes the caller's comparison fail and show what was
    // printed.
    std::string ask(const std::map<std::string, std::optional<std::string>>& extra = {}) {
        auto env = extra;
        env["QV_PROBE"] = "stop-event";
        const auto r = qvtest::run_child(box, {qvtest::bin("quorvane_probe"), "--preview"}, env);
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        const auto lines = qvtest::lines_of(r.out);
        return lines.size() >= 2 ? lines[1] : r.out;
    }

    qvtest::Sandbox box;
};

TEST_F(StopEvent, FollowsTheSendersEvent) {
    EXPECT_EQ(ask(), "stop-event=0");
    {
        // The handle lives only in this block; leaving it closes the event, so the last question
        // must get 0 again.
        qvplat::KernelHandle event;
        ASSERT_EQ(qvplat::create_event(qv::sender_stop_event_name, true, false, event), qvplat::Err::ok);
        EXPECT_EQ(ask(), "stop-event=1");
        EXPECT_EQ(ask({{"QV_SIM_SESSION", "2"}}), "stop-event=0") << "another session's sender";
    }
    EXPECT_EQ(ask(), "stop-event=0");
}

TEST_F(StopEvent, AnEventThatCannotBeOpenedCountsAsARunningSender) {
    qvplat::KernelHandle event;
    ASSERT_EQ(qvplat::create_event(qv::sender_stop_event_name, true, false, event), qvplat::Err::ok);
    // The event exists in both questions but the child may not open it, once through an injected
    // denial and once as another user. A refusal must read as 1, unlike a missing event, which
    // reads as 0.
    EXPECT_EQ(ask({{"QV_FAULTS", "kernel.open.denied:Local\\QuorvaneSenderStop"}}), "stop-event=1");
    EXPECT_EQ(ask({{"QV_SIM_USER", "someone-else"}}), "stop-event=1");
}

}  // namespace
