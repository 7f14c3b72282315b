// The JPEG encoder against libjpeg-turbo on a 1920x1080 picture at the same
// quality (report the two times as a ratio), and the box reduction
// 1920x1080 -> 320x180.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "capture/box_scale.h"
#include "capture/jpeg.h"
#include "platform/sim/content.h"

namespace {

constexpr int kW = 1920, kH = 1080, kQuality = 60;

std::vector<std::uint8_t> frame_bgra() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
    qvplat::sim::Content c;
    c.kind = "counter";
    c.seed = 7;
    qvplat::sim::render_content(c, 123456, kW, kH, px.data(), static_cast<std::size_t>(kW) * 4);
    return px;
}

std::vector<std::uint8_t> frame_rgb() {
    auto bgra = frame_bgra();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    for (std::size_t i = 0, j = 0; i < bgra.size(); i += 4, j += 3) {
        rgb[j] = bgra[i + 2];
        rgb[j + 1] = bgra[i + 1];
        rgb[j + 2] = bgra[i];
    }
    return rgb;
}

void BM_JpegEncodeOwn(benchmark::State& state) {
    auto rgb = frame_rgb();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        qvcap::jpeg_encode(rgb.data(), kW, kH, kQuality, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JpegEncodeOwn)->Unit(benchmark::kMillisecond);

unsigned long encode_turbo(std::vector<std::uint8_t>& rgb) {
    unsigned long size = 0;
    {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        unsigned char* mem = nullptr;
        size = 0;
        jpeg_mem_dest(&cinfo, &mem, &size);
        cinfo.image_width = kW;
        cinfo.image_height = kH;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, kQuality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * kW * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(mem);
        std::free(mem);
    }
    return size;
}

void BM_JpegEncodeLibjpegTurbo(benchmark::State& state) {
    auto rgb = frame_rgb();
    unsigned long size = 0;
    for (auto _ : state) size = encode_turbo(rgb);
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JpegEncodeLibjpegTurbo)->Unit(benchmark::kMillisecond);

// Both encoders in each iteration; "ratio" is our time over libjpeg-turbo's.
void BM_JpegOwnOverLibjpegTurbo(benchmark::State& state) {
    auto rgb = frame_rgb();
    std::vector<std::uint8_t> out;
    double own = 0, turbo = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        qvcap::jpeg_encode(rgb.data(), kW, kH, kQuality, out);
        auto t1 = std::chrono::steady_clock::now();
        encode_turbo(rgb);
        auto t2 = std::chrono::steady_clock::now();
        own += std::chrono::duration<double>(t1 - t0).count();
        turbo += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = turbo > 0 ? own / turbo : 0;
}
BENCHMARK(BM_JpegOwnOverLibjpegTurbo)->Unit(benchmark::kMillisecond);

void BM_BoxDownscale1080pTo180p(benchmark::State& state) {
    auto bgra = frame_bgra();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        qvcap::box_downscale_bgra(bgra.data(), static_cast<std::size_t>(kW) * 4, kW, kH, 320, 180, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BoxDownscale1080pTo180p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
