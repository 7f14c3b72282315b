// Thread message queues: per-thread order, the quit message, and messages
// another process posts through the machine reaching the main thread only.
#include <gtest/gtest.h>

#include <optional>

#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/process/thread_messages.h"
#include "platform/process/thread_start.h"

namespace {

using namespace qvplat;

TEST(ThreadMessages, EachThreadTakesItsOwnInOrder) {
    const std::uint32_t me = current_thread_id();
    ASSERT_EQ(me, current_process_id());   // gtest runs on the main thread
    EXPECT_FALSE(post_thread_message(0, 0x400, 1));
    ASSERT_TRUE(post_thread_message(me, 0x400, 1));
    post_quit_message(3);
    std::optional<ThreadMessage> other;
    std::uint32_t other_tid = 0;
    auto t = start_thread("peek", [&] {
        other_tid = current_thread_id();
        other = peek_message();   // nothing was posted to this thread
    });
    t.join();
    EXPECT_FALSE(other.has_value());
    auto a = peek_message();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->message, 0x400u);
    EXPECT_EQ(a->wparam, 1u);
    auto b = peek_message();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->message, wm_quit);
    EXPECT_EQ(b->wparam, 3u);
    EXPECT_FALSE(peek_message());
}

TEST(ThreadMessages, PostedFromOutsideReachesTheMainThread) {
    sim::TempMachine machine;
    ASSERT_TRUE(post_process_message(current_process_id(), wm_quit, 0));
    ASSERT_TRUE(post_process_message(current_process_id() + 1, wm_quit, 7));   // another process's
    std::optional<ThreadMessage> on_worker;
    auto t = start_thread("peek", [&] { on_worker = peek_message(); });
    t.join();
    EXPECT_FALSE(on_worker.has_value());
    auto m = peek_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, wm_quit);
    EXPECT_EQ(m->wparam, 0u);
    EXPECT_FALSE(peek_message());
}

}  // namespace
