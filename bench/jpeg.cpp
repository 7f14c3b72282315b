// The JPEG encoder on the path the product runs (the preview's reduced
// R, G, B picture into jpeg_encode) against libjpeg-turbo with one warm
// compressor and output buffer reused across pictures, both from the same
// R, G, B bytes (so both pay for the colour conversion), at quality 60,
// 1920x1080 and 320x180 tiles, on a busy picture and a flat one; run
// interleaved in one process. speed_vs_ref is libjpeg-turbo's time over
// ours (goal >= 0.5). Also the box reduction 1920x1080 -> 320x180.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

std::vector<std::uint8_t> to_rgb(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> rgb(bgra.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < bgra.size(); i += 4, j += 3) {
        rgb[j] = bgra[i + 2];
        rgb[j + 1] = bgra[i + 1];
        rgb[j + 2] = bgra[i];
    }
    return rgb;
}

// libjpeg-turbo kept warm: one compressor and one output buffer large
// enough for any picture of the size, reused for every encode.
class WarmTurbo {
public:
    WarmTurbo(int w, int h) : cap_(static_cast<unsigned long>(w) * h * 3 + 65536) {
        c_.err = jpeg_std_error(&err_);
        jpeg_create_compress(&c_);
        buf_ = static_cast<unsigned char*>(std::malloc(cap_));
    }
    ~WarmTurbo() {
        jpeg_destroy_compress(&c_);
        std::free(buf_);
    }
    unsigned long encode(const std::uint8_t* rgb, int w, int h) {
        unsigned long size = cap_;
        jpeg_mem_dest(&c_, &buf_, &size);
        c_.image_width = static_cast<JDIMENSION>(w);
        c_.image_height = static_cast<JDIMENSION>(h);
        c_.input_components = 3;
        c_.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c_);
        jpeg_set_quality(&c_, kQuality, TRUE);
        jpeg_start_compress(&c_, TRUE);
        while (c_.next_scanline < c_.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(c_.next_scanline) * w * 3);
            jpeg_write_scanlines(&c_, &row, 1);
        }
        jpeg_finish_compress(&c_);
        return size;
    }

private:
    jpeg_compress_struct c_{};
    jpeg_error_mgr err_{};
    unsigned long cap_;
    unsigned char* buf_ = nullptr;
};

void BM_JpegVsLibjpegTurbo(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool busy = state.range(2) != 0;
    const auto rgb = to_rgb(picture(w, h, busy));
    std::vector<std::uint8_t> out;
    unsigned long theirs = 0;
    WarmTurbo turbo(w, h);
    auto ours = [&] {
        qvcap::jpeg_encode(rgb.data(), w, h, kQuality, out);
        benchmark::DoNotOptimize(out.data());
    };
    auto ref = [&] { theirs = turbo.encode(rgb.data(), w, h); };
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
