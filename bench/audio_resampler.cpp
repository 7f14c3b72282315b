// The drift-correcting resampler behind every SoundSource: 48 kHz stereo
// capture blocks of 10 ms from a clock running 300 ppm fast, pushed and
// resampled, then pulled by the mixer. Reports frames per second per core and
// the share of one core a 48 kHz stream needs (the real-time budget is 1.0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sound_source.h"

namespace {

void BM_SoundSourcePlus300ppm(benchmark::State& state) {
    qvaudio::SoundSource src;
    std::vector<float> block(2 * 480), out(2 * 1024);
    for (int i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * i / 48.0));
    long k = 0;
    double pull_t = 1.0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const double t = 1.0 + static_cast<double>(k * 480) / (48000.0 * 1.0003);
        src.push(block.data(), 480, t);
        ++k;
        while (pull_t + 1024 / 48000.0 + 0.06 <= t) {
            src.pull(out.data(), 1024, pull_t);
            pull_t += 1024 / 48000.0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double frames = static_cast<double>(state.iterations()) * 480.0;
    state.counters["frames_per_s"] = frames / spent;
    // Seconds of one core per second of sound; the real-time budget is 1.
    state.counters["core_share"] = spent / (frames / 48000.0);
}
BENCHMARK(BM_SoundSourcePlus300ppm)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
