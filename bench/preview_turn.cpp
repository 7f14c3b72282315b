// One preview turn of one monitor: the desktop copied into the mip chain,
// the chain generated, the level read back, the box filter and the JPEG
// encoder at 320 pixels wide, for a 1080p and a 4K desktop; against
// libjpeg-turbo compressing the same 320-pixel picture, interleaved in one
// process. speed_vs_ref is libjpeg-turbo's time over ours (ours does the
// whole turn, the reference only the encoding); turn_share is our time as a
// share of the 100 ms a monitor may take per turn (one picture every 0.5 s,
// a 20 ms loop).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/interleave.h"
#include "capture/box_scale.h"
#include "capture/jpeg.h"
#include "capture/preview/screen_source.h"
#include "platform/gpu/device.h"
#include "platform/sim/control.h"
#include "tests/capture/support/libjpeg.h"

namespace {

namespace gpu = qvplat::gpu;

// A desktop with detail everywhere: gradients, strokes and a little noise.
std::shared_ptr<gpu::Texture> desktop(std::uint32_t w, std::uint32_t h) {
    gpu::TextureDesc d;
    d.width = w;
    d.height = h;
    d.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
    std::shared_ptr<gpu::Texture> t;
    gpu::Texture::create(d, t);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = t->slice(0) + static_cast<std::size_t>(y) * t->row_pitch();
        for (std::uint32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const bool stroke = ((x / 2 + y / 3) % 7 == 0);
            row[x * 4 + 0] = static_cast<std::uint8_t>(stroke ? 40 : 100 + (x + y) * 127 / (w + h) + (seed >> 29));
            row[x * 4 + 1] = static_cast<std::uint8_t>(stroke ? 30 : y * 255 / h);
            row[x * 4 + 2] = static_cast<std::uint8_t>(stroke ? 20 : x * 255 / w);
            row[x * 4 + 3] = 255;
        }
    }
    return t;
}

void BM_PreviewTurnVsLibjpegTurbo(benchmark::State& state) {
    qvplat::sim::TempMachine machine;
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto frame = desktop(w, h);
    qvcap::ScreenSource s;
    s.number = 1;
    if (gpu::Device::create(0, s.device) != gpu::s_ok) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<std::uint8_t> rgb, jpeg;
    auto ours = [&] {
        qvcap::preview_reduce(s, *frame, 320, rgb, jpeg, [] {});
        benchmark::DoNotOptimize(jpeg.data());
    };
    ours();
    const std::vector<std::uint8_t> picture = rgb;   // the 320-pixel picture of this desktop
    int pw = 0, ph = 0;
    qvcap::preview_picture_size(w, h, 320, pw, ph);
    unsigned long theirs = 0;
    auto ref = [&] {
        const auto file = qvtest::libjpeg_encode_pixels(picture.data(), pw, ph, qvcap::preview_jpeg_quality,
                                                        qvtest::LibjpegInput::rgb);
        benchmark::DoNotOptimize(file.data.get());
        theirs = file.size;
    };
    qvbench::report(state, ours, ref);
    state.counters["turn_share"] = state.counters["ours_us"] / 100000.0;
    state.counters["ours_bytes"] = static_cast<double>(jpeg.size());
    state.counters["ref_bytes"] = static_cast<double>(theirs);
}
BENCHMARK(BM_PreviewTurnVsLibjpegTurbo)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kMillisecond);

// The part that stays on the CPU on any machine: the box filter from the
// read-back level and the encoder, against libjpeg-turbo's encoding alone.
void BM_PreviewCpuPartVsLibjpegTurbo(benchmark::State& state) {
    qvplat::sim::TempMachine machine;
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto frame = desktop(w, h);
    qvcap::ScreenSource s;
    s.number = 1;
    if (gpu::Device::create(0, s.device) != gpu::s_ok) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<std::uint8_t> rgb, jpeg;
    qvcap::preview_reduce(s, *frame, 320, rgb, jpeg, [] {});
    const std::vector<std::uint8_t> picture = rgb;
    int pw = 0, ph = 0;
    qvcap::preview_picture_size(w, h, 320, pw, ph);
    const gpu::Texture& level = *s.staging;
    const int lw = static_cast<int>(level.desc().width), lh = static_cast<int>(level.desc().height);
    auto ours = [&] {
        qvcap::box_downscale_bgra(level.slice(0), level.row_pitch(), lw, lh, pw, ph, rgb);
        qvcap::jpeg_encode(rgb.data(), pw, ph, qvcap::preview_jpeg_quality, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
    };
    auto ref = [&] {
        const auto file = qvtest::libjpeg_encode_pixels(picture.data(), pw, ph, qvcap::preview_jpeg_quality,
                                                        qvtest::LibjpegInput::rgb);
        benchmark::DoNotOptimize(file.data.get());
    };
    qvbench::report(state, ours, ref);
    state.counters["turn_share"] = state.counters["ours_us"] / 100000.0;
}
BENCHMARK(BM_PreviewCpuPartVsLibjpegTurbo)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
