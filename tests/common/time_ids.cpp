/*
 * Checks clocks, unique ids, the computer name and the process CPU time. Fake clocks, simulated
 * machines and injected faults are state of the whole process, so a test that sets one also has to
 * clear it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child_process.h"
#include "common/bytes/hex.h"
#include "common/ids.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/sim/control.h"

namespace {

TEST(Time, UnixNowAgreesWithFiletimeMs) {
    // 11644473600 is the number of seconds from 1601, where file times start, to 1970.
    const std::int64_t from_ft = static_cast<std::int64_t>(qv::filetime_ms() / 1000) - 11644473600LL;
    const std::int64_t unix = qv::unix_now();
    // The two clock reads can fall on either side of a full second, so a difference of 1 is fine.
    EXPECT_LE(std::llabs(from_ft - unix), 1);
    EXPECT_GT(unix, 1700000000);
}

TEST(Time, PinnedWallClock) {
    qvplat::set_fake_wall_clock_unix_ms(1709294400250);
    // Whole seconds drop the last 250 ms, while the file time keeps them.
    EXPECT_EQ(qv::unix_now(), 1709294400);
    EXPECT_EQ(qv::filetime_ms(), 1709294400250ULL + 11644473600000ULL);
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
}

TEST(Time, PerformanceCounterSeconds) {
    // 25000000 ticks in 2.5 s means a counter of 10 MHz.
    EXPECT_DOUBLE_EQ(qv::qpc_seconds(25000000), 2.5);
    const double a = qv::now_seconds();
    const double b = qv::now_seconds();
    EXPECT_GT(a, 0.0);
    EXPECT_GE(b, a);
}

TEST(UniqueHexId, MixerKnownAnswers) {
    EXPECT_EQ(qv::unique_id_mix(0, 0, 0, 1), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(qv::unique_id_mix(123456789, 1000, 4242, 1), 0x5d700b6367968667ULL);
}

TEST(UniqueHexId, DistinctAcrossThreads) {
    // Many threads at once: with an unsynchronised counter two calls could see
    // the same n and, in the same clock tick, give the same text.
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Each thread fills only its own inner vector, so the ids are collected without a
            // lock.
            for (int i = 0; i < per_thread; ++i) ids[t].push_back(qv::unique_hex_id());
        });
    }
    for (auto& th : pool) th.join();
    std::set<std::string> all;
    for (const auto& v : ids) {
        for (const auto& id : v) {
            EXPECT_TRUE(qv::is_hex_of_len(id, 16)) << id;
            all.insert(id);
        }
    }
    // The set keeps one copy of equal ids, so a single repeat makes it smaller than 16000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(ComputerName, MachineNameOrQuestionMark) {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    m.computer_name = "STREAMBOX7";
    qvplat::sim::TempMachine machine(m);
    EXPECT_EQ(qv::computer_name(), "STREAMBOX7");
    qvplat::fault::set("system.computer_name", 1);
    EXPECT_EQ(qv::computer_name(), "?");
    // The checks above don't end the test when they fail, so the fault is cleared in either case.
    qvplat::fault::clear_all();
}

TEST(ProcessCpu, MillisecondsOrMinusOne) {
    // The volatile keeps the compiler from removing the loop, which is there to use up measurable
    // CPU time.
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i) sink = sink + i;
    EXPECT_GT(qv::process_cpu_ms(), 0.0);
    qvplat::fault::set("process.times", 1);
    EXPECT_EQ(qv::process_cpu_ms(), -1.0);
    qvplat::fault::clear_all();
}

}  // namespace
