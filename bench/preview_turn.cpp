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

// One monitor's source with its textures made by a first turn, the 320-pixel
// picture of the desktop that turn made, and libjpeg-turbo encoding it.
struct Turn {
    qvplat::sim::TempMachine machine;
    std::shared_ptr<gpu::Texture> frame;
    qvcap::ScreenSource source;
    std::vector<std::uint8_t> rgb, jpeg, picture;
    int pw = 0, ph = 0;
    unsigned long ref_bytes = 0;

    bool start(benchmark::State& state) {
        const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
        frame = desktop(w, h);
        source.number = 1;
        if (gpu::Device::create(0, source.device) != gpu::s_ok) {
            state.SkipWithError("no device");
            return false;
        }
        run();
        picture = rgb;
        qvcap::preview_picture_size(w, h, 320, pw, ph);
        return true;
    }
    void run() {
        qvcap::preview_reduce(source, *frame, 320, rgb, jpeg, [] {});
        benchmark::DoNotOptimize(jpeg.data());
    }
    void reference() {
        const auto file = qvtest::libjpeg_encode_pixels(picture.data(), pw, ph, qvcap::preview_jpeg_quality,
                                                        qvtest::LibjpegInput::rgb);
        benchmark::DoNotOptimize(file.data.get());
        ref_bytes = file.size;
    }
};

void BM_PreviewTurnVsLibjpegTurbo(benchmark::State& state) {
    Turn t;
    if (!t.start(state)) return;
    qvbench::report(state, [&] { t.run(); }, [&] { t.reference(); });
    state.counters["turn_share"] = state.counters["ours_us"] / 100000.0;
    state.counters["ours_bytes"] = static_cast<double>(t.jpeg.size());
    state.counters["ref_bytes"] = static_cast<double>(t.ref_bytes);
}
BENCHMARK(BM_PreviewTurnVsLibjpegTurbo)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kMillisecond);

// The part that stays on the CPU on any machine: the box filter from the
// read-back level and the encoder, against libjpeg-turbo's encoding alone.
void BM_PreviewCpuPartVsLibjpegTurbo(benchmark::State& state) {
    Turn t;
    if (!t.start(state)) return;
    const gpu::Texture& level = *t.source.staging;
    const int lw = static_cast<int>(level.desc().width), lh = static_cast<int>(level.desc().height);
    auto ours = [&] {
        qvcap::box_downscale_bgra(level.slice(0), level.row_pitch(), lw, lh, t.pw, t.ph, t.rgb);
        qvcap::jpeg_encode(t.rgb.data(), t.pw, t.ph, qvcap::preview_jpeg_quality, t.jpeg);
        benchmark::DoNotOptimize(t.jpeg.data());
    };
    qvbench::report(state, ours, [&] { t.reference(); });
    state.counters["turn_share"] = state.counters["ours_us"] / 100000.0;
}
BENCHMARK(BM_PreviewCpuPartVsLibjpegTurbo)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
