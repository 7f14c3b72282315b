// Short threads: every start runs its body on a thread of its own, past the
// number of kept stacks too, and kept stacks serve again once their threads
// have ended.
#include "platform/process/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

namespace {

// Counts bodies that started and holds them until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int ended = 0;
    bool open = false;
    std::set<pthread_t> threads;

    void body() {
        std::unique_lock lock(mu);
        ++started;
        threads.insert(pthread_self());
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        ++ended;
        cv.notify_all();
    }
    bool wait_for(int& count, int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(ShortThreads, EachStartRunsAtOnceBeyondTheKeptStacksAndAgainAfterThem) {
    for (int round = 0; round < 2; ++round) {
        // Shared with the threads, which may still be leaving it when the test goes on.
        auto gate = std::make_shared<Gate>();
        constexpr int n = 40;  // more than the 32 kept stacks: all run together
        for (int i = 0; i < n; ++i) ASSERT_TRUE(qvplat::start_short_thread("test-short", [gate] { gate->body(); }));
        ASSERT_TRUE(gate->wait_for(gate->started, n)) << "round " << round;
        EXPECT_EQ(gate->threads.size(), static_cast<std::size_t>(n));
        gate->release();
        ASSERT_TRUE(gate->wait_for(gate->ended, n));
        // The bodies have returned; their threads end on their own.
    }
}

TEST(ShortThreads, AKeptStackHoldsADeepCall) {
    auto gate = std::make_shared<Gate>();
    gate->open = true;
    // Four megabytes of stack, which a default thread allows too.
    ASSERT_TRUE(qvplat::start_short_thread("test-deep", [gate] {
        volatile char big[4 << 20];
        big[0] = 1;
        big[sizeof big - 1] = big[0];
        if (big[sizeof big - 1] == 1) gate->body();
    }));
    EXPECT_TRUE(gate->wait_for(gate->ended, 1));
}

// How a thread started at a priority is scheduled: its policy and nice value.
struct Scheduled {
    int policy = -1;
    int nice = 100;
};

Scheduled scheduled_at(qvplat::Priority priority) {
    Scheduled got;
    qvplat::start_thread("test-prio", priority, [&] {
        got.policy = sched_getscheduler(0);
        got.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(qvplat::current_thread_id()));
    }).join();
    return got;
}

// Whether this process may give a thread a real-time policy at all.
bool may_run_realtime() {
    bool ok = false;
    std::thread([&] {
        const sched_param p{1};
        ok = sched_setscheduler(0, SCHED_RR, &p) == 0;
    }).join();
    return ok;
}

// A high thread runs before every thread of normal priority, however many of
// those are ready, as on the platform; weights alone (nice values) let a crowd
// of busy threads keep it waiting for tens of milliseconds. Threads a step
// lower stay among the normal ones, only weighted more.
TEST(RaisedThreads, HighRunsAheadOfNormalThreadsAboveNormalIsOnlyWeighted) {
    if (!may_run_realtime()) GTEST_SKIP() << "this process may not give a thread a real-time policy";
    const Scheduled high = scheduled_at(qvplat::Priority::high);
    EXPECT_EQ(high.policy, SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(high.nice, -10);   // still above the loop where it falls back to weights
    const Scheduled above = scheduled_at(qvplat::Priority::above_normal);
    EXPECT_EQ(above.policy, SCHED_OTHER);
    EXPECT_EQ(above.nice, -5);
}

// A raised thread hands no real-time policy to the threads it starts.
TEST(RaisedThreads, ThreadsStartedByAHighOneRunAtNormalPriority) {
    if (!may_run_realtime()) GTEST_SKIP() << "this process may not give a thread a real-time policy";
    int policy = -1;
    qvplat::start_thread("test-prio", qvplat::Priority::high, [&] {
        qvplat::start_thread("test-child", [&] { policy = sched_getscheduler(0); }).join();
    }).join();
    EXPECT_EQ(policy, SCHED_OTHER);
}

}  // namespace
