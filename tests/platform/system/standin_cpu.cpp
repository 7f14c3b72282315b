// The stand-ins' own CPU count: a group of threads known by their name
// (a library's threads take the name of the thread that made them) counts
// to its stand-in when it ends; threads of other names do not.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/standin_cpu.h"
#include "platform/process/thread_start.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Threads that each burn `seconds` of their own CPU, then wait to be let go.
class Burners {
public:
    Burners(const std::string& name, int count, double seconds) {
        for (int i = 0; i < count; ++i)
            threads_.push_back(qvplat::start_thread(name, [this, seconds] {
                volatile double x = 0;
                while (thread_cpu_seconds() < seconds) x = x + 1;
                std::unique_lock g(mutex_);
                ++burnt_;
                changed_.notify_all();
                changed_.wait(g, [this] { return let_go_; });
            }));
        std::unique_lock g(mutex_);
        changed_.wait(g, [this, count] { return burnt_ == count; });
    }
    ~Burners() {
        {
            std::lock_guard g(mutex_);
            let_go_ = true;
            changed_.notify_all();
        }
        for (auto& t : threads_) t.join();
    }

private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int burnt_ = 0;
    bool let_go_ = false;
};

}  // namespace

TEST(StandInCpu, ANamedGroupCountsItsThreadsWhenItEnds) {
    using qvplat::StandIn;
    const double before = qvplat::standin_seconds(StandIn::encoder);
    qvplat::standin_group_begin(StandIn::encoder, "qv-test-group");
    {
        const Burners group("qv-test-group", 2, 0.05);
        const Burners others("qv-test-other", 1, 0.2);
        EXPECT_EQ(qvplat::standin_seconds(StandIn::encoder), before);   // nothing until the group ends
        qvplat::standin_group_end("qv-test-group");
        const double counted = qvplat::standin_seconds(StandIn::encoder) - before;
        EXPECT_GE(counted, 0.1);   // both of the group's threads
        EXPECT_LT(counted, 0.2);   // and not the other name's
        qvplat::standin_group_end("qv-test-group");   // ended: a second end adds nothing
        EXPECT_EQ(qvplat::standin_seconds(StandIn::encoder) - before, counted);
    }
}
