// Preparing the waiting-screen picture: a 4000 x 3000 PNG decoded, fitted to
// 1920 x 1080, coded as a JPEG at 0.88 with a 640 x 360 thumbnail at 0.80
// (import_picture_bytes), against the same work on the command line:
// ffmpeg's scaler (bilinear, both sizes in one run) and libjpeg-turbo's cjpeg
// for the two JPEGs. speed_vs_ref is the command line's time over ours, from
// interleaved rounds in this process; both include reading the PNG.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/interleave.h"
#include "common/process/child_process.h"
#include "remote/picture/picture_import.h"
#include "tests/picture/support/png_file.h"

namespace {

namespace fs = std::filesystem;

// A photograph-like picture: smooth gradients with some texture and an alpha ramp.
std::string source_png() {
    const int w = 4000, h = 3000;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 0x3F) + 96;
            p[3] = static_cast<std::uint8_t>(y < 200 ? y : 255);
        }
    return qvtest::png_rgba(w, h, px);
}

void BM_PrepareWaitingScreenPicture(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("qv-bench-picture-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string png = source_png();
    std::ofstream(dir / "in.png", std::ios::binary) << png;
    const std::string in = (dir / "in.png").string(), a = (dir / "a.ppm").string(), c = (dir / "c.ppm").string();
    std::size_t ours_bytes = 0;
    auto ours = [&] {
        std::string file;
        std::ifstream f(in, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        qvremote::PreparedPicture p;
        if (!qvremote::import_picture_bytes(file, p)) state.SkipWithError(("import failed: " + p.error).c_str());
        ours_bytes = p.jpeg.size();
    };
    auto ref = [&] {
        qv::run_capture_output({"ffmpeg", "-v", "error", "-y", "-i", in, "-filter_complex",
                                "[0]scale=1440:1080:flags=bilinear,split[a][b];[b]scale=480:360:flags=bilinear[c]",
                                "-map", "[a]", a, "-map", "[c]", c});
        qv::run_capture_output({"cjpeg", "-quality", "88", "-outfile", (dir / "a.jpg").string(), a});
        qv::run_capture_output({"cjpeg", "-quality", "80", "-outfile", (dir / "c.jpg").string(), c});
    };
    ref();
    if (!fs::exists(dir / "a.jpg") || !fs::exists(dir / "c.jpg")) {
        state.SkipWithError("ffmpeg or cjpeg did not run (packages ffmpeg and libjpeg-turbo-progs)");
        fs::remove_all(dir);
        return;
    }
    qvbench::report(state, ours, ref);
    state.counters["ours_jpeg_kb"] = ours_bytes / 1024.0;
    state.counters["ref_jpeg_kb"] = fs::file_size(dir / "a.jpg") / 1024.0;
    std::printf("prepare 4000x3000 PNG -> 1440x1080 JPEG + thumbnail: ours %.1f ms, ffmpeg + cjpeg %.1f ms, "
                "speed_vs_ref %.2f\n",
                state.counters["ours_us"] / 1e3, state.counters["ref_us"] / 1e3,
                static_cast<double>(state.counters["speed_vs_ref"]));
    fs::remove_all(dir);
}
BENCHMARK(BM_PrepareWaitingScreenPicture)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
