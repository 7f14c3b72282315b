// The sender's audio step allocates nothing once warmed up: mixing, the auto
// level and the mic limiter run on every sound frame of the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/auto_level.h"
#include "audio/mic_limiter.h"
#include "audio/mixer.h"
#include "audio/sound_source.h"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(NoAlloc, MixAutoLevelAndMicLimiterAfterWarmUp) {
    qvaudio::SoundSource a, b;
    qvaudio::Mixer mixer;
    mixer.add(&a);
    mixer.add(&b);
    qvaudio::AutoLevel level;
    qvaudio::MicLimiter limiter;
    std::vector<float> block(2 * 480, 0.1f), out(2 * 1024), mic(1024, 0.2f);
    double push_t = 1.0, pull_t = 1.0;
    long calls = 0;
    for (int round = 0; round < 1100; ++round) {
        // Capture threads push (they may allocate); only the step is counted.
        while (push_t < pull_t + 0.1) {
            a.push(block.data(), 480, push_t);
            b.push(block.data(), 480, push_t);
            push_t += 0.01;
        }
        const bool counted = round >= 100;
        g_counting = counted;
        mixer.mix(out.data(), 1024, pull_t);
        level.process(out.data(), 1024, 48000);
        qvaudio::mix_gain_limited(limiter, out.data(), mic.data(), 1024, round % 2 ? 3.0f : 0.5f, 48000);
        g_counting = false;
        if (counted) ++calls;
        pull_t += 1024 / 48000.0;
    }
    EXPECT_EQ(calls, 1000);
    EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
