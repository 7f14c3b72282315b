// Composing a simulated monitor with ten windows, 1080p and 4K: milliseconds
// per frame against the 16.7 ms frame budget of 60 fps ("budget" is the
// share of it one composition takes; the goal at 1080p is under 2 ms). The
// plain composition (every window rendered whole, then pasted) runs in the
// same iterations for comparison ("ratio" = clipped time / plain time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/sim/content.h"

namespace {

using qvplat::sim::Machine;

Machine desktop(int w, int h) {
    Machine m = qvplat::sim::basic_machine();
    m.adapters[0].outputs[0].rect = {0, 0, w, h};
    m.adapters[0].outputs[0].content = {"bars", 3, 60, 0};
    const char* kinds[] = {"counter", "bars", "solid", "bars", "noise"};
    for (int i = 0; i < 10; ++i) {
        qvplat::sim::Window win;
        win.hwnd = static_cast<std::uint64_t>(i + 1);
        const int l = (i * w) / 14, t = (i * h) / 16;
        // Big, overlapping windows; the first (topmost) one a full-size game.
        win.rect = i == 0 ? qvplat::ScreenRect{0, 0, w, h} : qvplat::ScreenRect{l, t, l + w / 2, t + h / 2};
        win.content = {kinds[i % 5], static_cast<std::uint32_t>(i), 60, 0x336699};
        if (i == 0) win.rect = {w / 8, h / 8, w - w / 8, h - h / 8};
        m.windows.push_back(win);
    }
    return m;
}

void plain(const Machine& m, std::int64_t t, std::vector<std::uint8_t>& px, std::vector<std::uint8_t>& scratch) {
    const auto& o = m.adapters[0].outputs[0];
    const int mw = o.rect.width(), mh = o.rect.height();
    qvplat::sim::render_content(o.content, t, mw, mh, px.data(), static_cast<std::size_t>(mw) * 4);
    for (auto it = m.windows.rbegin(); it != m.windows.rend(); ++it) {
        const int ww = it->rect.width(), wh = it->rect.height();
        scratch.resize(static_cast<std::size_t>(ww) * wh * 4);
        qvplat::sim::render_content(it->content, t, ww, wh, scratch.data(), static_cast<std::size_t>(ww) * 4);
        const int x0 = std::max(it->rect.left, 0), x1 = std::min(it->rect.right, mw);
        for (int y = std::max(it->rect.top, 0); y < std::min(it->rect.bottom, mh); ++y)
            std::copy_n(&scratch[(static_cast<std::size_t>(y - it->rect.top) * ww + (x0 - it->rect.left)) * 4],
                        static_cast<std::size_t>(x1 - x0) * 4, &px[(static_cast<std::size_t>(y) * mw + x0) * 4]);
    }
}

void BM_Compose(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Machine m = desktop(w, h);
    std::vector<std::uint8_t> a(static_cast<std::size_t>(w) * h * 4), b(a.size()), scratch;
    double clipped = 0, whole = 0;
    std::int64_t t = 1000;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        qvplat::sim::render_monitor(m, 0, 0, t, a.data(), static_cast<std::size_t>(w) * 4);
        auto t1 = std::chrono::steady_clock::now();
        plain(m, t, b, scratch);
        auto t2 = std::chrono::steady_clock::now();
        clipped += std::chrono::duration<double>(t1 - t0).count();
        whole += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        t += 17;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_per_frame"] = clipped / n * 1000.0;
    state.counters["plain_ms"] = whole / n * 1000.0;
    state.counters["budget"] = clipped / n * 1000.0 / (1000.0 / 60.0);
    state.counters["ratio"] = whole > 0 ? clipped / whole : 0;
}
BENCHMARK(BM_Compose)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
