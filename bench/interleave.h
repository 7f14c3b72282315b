#pragma once
// Fair comparison of our code with a reference: both run in the same process,
// in alternating batches of the same number of calls, so frequency changes,
// cache state and neighbours' load hit both alike. The result is the median
// over rounds of (reference time / our time): 1.0 is as fast, 0.5 half as fast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qvbench {

struct Interleaved {
    double ours_ns = 0;   // median time of one call of ours
    double ref_ns = 0;    // median time of one call of the reference
    double speed = 0;     // median of ref / ours per round
};

template <class Ours, class Ref>
Interleaved interleave(Ours&& ours, Ref&& ref, int rounds = 21, double batch_seconds = 0.004) {
    using Clock = std::chrono::steady_clock;
    auto time_batch = [](auto& fn, std::int64_t calls) {
        const auto t0 = Clock::now();
        for (std::int64_t i = 0; i < calls; ++i) fn();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    // Warm both up and size the batch from the slower of the two.
    time_batch(ours, 1);
    time_batch(ref, 1);
    std::int64_t calls = 1;
    for (;;) {
        const double t = std::max(time_batch(ours, calls), time_batch(ref, calls));
        if (t >= batch_seconds * 1e9 || calls >= (std::int64_t{1} << 30)) break;
        calls = t <= 0 ? calls * 10 : std::max(calls + 1, static_cast<std::int64_t>(calls * batch_seconds * 1e9 / t));
    }
    std::vector<double> a, b, r;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so neither always follows the other.
        double ta, tb;
        if (i % 2 == 0) {
            ta = time_batch(ours, calls);
            tb = time_batch(ref, calls);
        } else {
            tb = time_batch(ref, calls);
            ta = time_batch(ours, calls);
        }
        a.push_back(ta / static_cast<double>(calls));
        b.push_back(tb / static_cast<double>(calls));
        r.push_back(tb / ta);
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    return {median(a), median(b), median(r)};
}

// Runs the comparison once per benchmark and reports it as counters.
template <class Ours, class Ref>
void report(benchmark::State& state, Ours&& ours, Ref&& ref) {
    Interleaved res;
    for (auto _ : state) res = interleave(ours, ref);
    state.counters["ours_us"] = res.ours_ns / 1e3;
    state.counters["ref_us"] = res.ref_ns / 1e3;
    state.counters["speed_vs_ref"] = res.speed;
}

}  // namespace qvbench
