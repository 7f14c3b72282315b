// The JPEG encoder against libjpeg-turbo, both starting from the same
// B8G8R8A8 picture (so both pay for the colour conversion), at quality 60,
// 1920x1080 and 320x180, on a busy picture and a flat one; run interleaved in
// one process. speed_vs_ref is libjpeg-turbo's time over ours. Also the box
// reduction 1920x1080 -> 320x180.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/interleave.h"
#include "capture/box_scale.h"
#include "capture/jpeg.h"
#include "tests/capture/support/libjpeg.h"

namespace {

constexpr int kQuality = 60;

// Busy: fine detail everywhere (text-like strokes over gradients and a little
// noise). Flat: a few large panels of one colour each, like a quiet desktop.
std::vector<std::uint8_t> picture(int w, int h, bool busy) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            if (busy) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = static_cast<int>(seed >> 28) - 8;
                const bool stroke = ((x / 2 + y / 3) % 7 == 0) || ((x * 3 + y) % 11 == 0 && (y / 12) % 2 == 0);
                const int base_r = (x * 255) / w, base_g = (y * 255) / h, base_b = ((x + y) * 127) / (w + h);
                p[2] = static_cast<std::uint8_t>(std::clamp(stroke ? 20 + noise : base_r + noise, 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(stroke ? 30 + noise : base_g + noise, 0, 255));
                p[0] = static_cast<std::uint8_t>(std::clamp(stroke ? 40 + noise : base_b + 100 + noise, 0, 255));
            } else {
                const int panel = (x * 3 / w) + 3 * (y * 2 / h);
                p[2] = static_cast<std::uint8_t>(40 * panel);
                p[1] = static_cast<std::uint8_t>(200 - 30 * panel);
                p[0] = static_cast<std::uint8_t>(90 + 20 * panel);
            }
            p[3] = 255;
        }
    return px;
}

unsigned long encode_turbo(const std::vector<std::uint8_t>& bgra, int w, int h) {
    const auto file = qvtest::libjpeg_encode_pixels(bgra.data(), w, h, kQuality, qvtest::LibjpegInput::bgra);
    benchmark::DoNotOptimize(file.data.get());
    return file.size;
}

void BM_JpegVsLibjpegTurbo(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool busy = state.range(2) != 0;
    const auto bgra = picture(w, h, busy);
    std::vector<std::uint8_t> out;
    unsigned long theirs = 0;
    auto ours = [&] {
        qvcap::jpeg_encode_bgra(bgra.data(), static_cast<std::size_t>(w) * 4, w, h, kQuality, out);
        benchmark::DoNotOptimize(out.data());
    };
    auto ref = [&] { theirs = encode_turbo(bgra, w, h); };
    qvbench::report(state, ours, ref);
    state.counters["ours_bytes"] = static_cast<double>(out.size());
    state.counters["ref_bytes"] = static_cast<double>(theirs);
    state.SetLabel(busy ? "busy" : "flat");
}
BENCHMARK(BM_JpegVsLibjpegTurbo)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({320, 180, 1})
    ->Args({320, 180, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_BoxDownscale1080pTo180p(benchmark::State& state) {
    const auto bgra = picture(1920, 1080, true);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        qvcap::box_downscale_bgra(bgra.data(), 1920 * 4, 1920, 1080, 320, 180, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BoxDownscale1080pTo180p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
