// The sender as a child process: a WM_QUIT posted to its main thread ends the
// run like a stop; the GPU priority line tells a refusal.
#include <gtest/gtest.h>

#include "platform/process/thread_messages.h"
#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;

TEST(SenderMessages, QuitMessageStopsTheLoop) {
    SenderWorld world;
    const auto ts = world.root() / "quit.ts";
    auto s = world.sender({"--synthetic", "--url", ts.string(), "--seconds", "60", "--w", "320", "--h", "180", "--fps",
                           "30", "--kbps", "800", "--gpu-prio", "3", "--gpu-sync"},
                          {{"QV_FAULTS", "gpu.thread_priority"}});
    ASSERT_TRUE(s->wait_for("s out ", 20)) << s->text();
    ASSERT_TRUE(qvplat::post_process_message(s->pid(), qvplat::wm_quit, 0));
    ASSERT_EQ(s->wait_exit(20), 0) << s->text();
    const std::string out = s->text();
    EXPECT_NE(out.find("GPU thread priority 3: refused\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stop requested\n"), std::string::npos) << out;
    EXPECT_NE(out.find("summary: "), std::string::npos) << out;
}

}  // namespace
