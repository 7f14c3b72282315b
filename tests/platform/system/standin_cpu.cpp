// The stand-ins' own CPU count: a group of threads known by their name
// (a library's threads take the name of the thread that made them) counts
// to its stand-in when it ends; threads of other names do not.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

namespace {

// In a process of its own: one scope of system work, then whether the file
// named in QV_STANDIN_CPU_LIVE holds it (exit 0) or not (exit 1).
[[noreturn]] void count_into_live_file(const std::string& path) {
    ::setenv("QV_STANDIN_CPU_LIVE", path.c_str(), 1);
    const double start = thread_cpu_seconds();
    {
        const qvplat::StandInWork work(qvplat::StandIn::system);
        volatile double x = 0;
        while (thread_cpu_seconds() < start + 0.05) x = x + 1;
    }
    long long ns[3] = {-1, -1, -1};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const bool read = f != nullptr && std::fread(ns, sizeof ns, 1, f) == 1;
    if (f != nullptr) std::fclose(f);
    const bool right = read && ns[0] == 0 && ns[1] >= 50'000'000 && ns[1] < 1'000'000'000 && ns[2] == 0 &&
                       qvplat::standin_seconds(qvplat::StandIn::system) == static_cast<double>(ns[1]) / 1e9;
    std::fprintf(stderr, "%s: %lld %lld %lld\n", right ? "right" : "wrong", ns[0], ns[1], ns[2]);
    std::exit(right ? 0 : 1);
}

}  // namespace

// A measurement reads the totals while the process runs from the file named
// in QV_STANDIN_CPU_LIVE: they are there as soon as a scope ends.
TEST(StandInCpu, LiveTotalsAreInTheNamedFileAsTheyGrow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the totals are set up on first use
    const std::string path = testing::TempDir() + "standin-live-" + std::to_string(::getpid()) + ".bin";
    EXPECT_EXIT(count_into_live_file(path), testing::ExitedWithCode(0), "right");
    std::remove(path.c_str());
}
