// One VoiceCheck::evaluate with a matching echo, so both the envelope lag
// search and the waveform confirmation run. Reports ms per call and the share
// of one core it takes at one evaluation per second (the budget is 1.0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/voice_check.h"

namespace {

void BM_VoiceCheckEvaluate(benchmark::State& state) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.2);
    auto vc = std::make_unique<qvaudio::VoiceCheck>();
    std::vector<float> voice(48000 * 600);
    for (std::size_t n = 0; n < voice.size(); ++n) {
        const double syllables = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.3 * n / 48000.0) * std::sin(2.0 * std::numbers::pi * 0.7 * n / 48000.0);
        voice[n] = static_cast<float>(syllables * noise(rng));
    }
    long fed = 0;
    std::vector<float> mic(1000), game(2000);
    auto feed_second = [&] {
        for (int f = 0; f < 48; ++f, fed += 1000) {
            for (int i = 0; i < 1000; ++i) {
                const std::size_t n = static_cast<std::size_t>(fed + i) % voice.size();
                mic[i] = voice[n];
                game[2 * i] = game[2 * i + 1] = n >= 3840 ? 0.5f * voice[n - 3840] : 0.0f;
            }
            const double t = 50.0 + static_cast<double>(fed) / 48000.0;
            vc->feed_mic(t, mic.data(), 1000);
            vc->feed_game(t, game.data(), 1000);
        }
    };
    for (int s = 0; s < 5; ++s) feed_second();
    qvaudio::VoiceCheckResult r;
    double spent = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        feed_second();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        r = vc->evaluate();
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(r);
    }
    state.counters["strong"] = r.strong ? 1 : 0;
    const double per_call = spent / static_cast<double>(state.iterations());
    state.counters["ms_per_call"] = per_call * 1000.0;
    // One evaluation per second of sound; the real-time budget is 1.
    state.counters["core_share"] = per_call;
}
BENCHMARK(BM_VoiceCheckEvaluate)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
