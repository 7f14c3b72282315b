// Short threads: every start runs its body on a thread of its own, past the
// number of kept stacks too, and kept stacks serve again once their threads
// have ended.
#include "platform/process/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>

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

}  // namespace
