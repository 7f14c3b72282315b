// The whole sender at 1920x1080@60 on the simulated GPU, as its own process:
// the synthetic source and a captured 1920x1080 game window, each streamed to
// a file for a few seconds. Its CPU per frame (all threads, from the child's
// resource use) is set against the ffmpeg command line encoding the same
// number of synthetic frames with the same libx264 settings; rounds alternate
// in one process. The sender's own split per frame (convert, encode, mux and
// write) comes from its summary line, with the share of the 16.7 ms budget.
//
// Run from anywhere with the build's bin folder as given by QV_BIN_DIR and the
// ffmpeg command in PATH.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/gpu/device.h"
#include "sender/loop_rules.h"
#include "bench/x264_reference.h"

namespace {

constexpr int W = 1920, H = 1080, FPS = 60, SECONDS = 4, ROUNDS = 3;

double child_cpu() { return qvbench::cpu_seconds(RUSAGE_CHILDREN); }

struct SenderRun {
    double cpu_ms = -1;   // per frame
    long frames = 0;
    double total = 0, vp = 0, send = 0, drain = 0;   // the summary's averages, ms
};

SenderRun run_sender(const std::string& bin, const std::vector<std::string>& source, const std::string& out) {
    SenderRun r;
    const double before = child_cpu();
    qvplat::SpawnOptions o;
    o.argv = {bin + "/quorvane", "--url", out, "--codec", "h264", "--w", std::to_string(W), "--h", std::to_string(H),
              "--fps", std::to_string(FPS), "--kbps", "10000", "--seconds", std::to_string(SECONDS), "--quiet"};
    o.argv.insert(o.argv.begin() + 1, source.begin(), source.end());
    const auto home = std::filesystem::temp_directory_path() / "qv-bench-sender-home";
    std::filesystem::create_directories(home / "local");
    o.env_changes = {{"LOCALAPPDATA", (home / "local").string()}, {"HOME", home.string()}};
    o.in = qvplat::Stdio::null();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::as_stdout();
    qvplat::Spawned s;
    if (qvplat::spawn(o, s) != qvplat::Err{}) return r;
    std::string text;
    char buf[4096];
    std::size_t got = 0;
    while (s.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) text.append(buf, got);
    s.process.wait(-1);
    const auto at = text.find("summary: ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "summary: %ld frames, encode avg %lf ms (vp %lf send %lf drain %lf)", &r.frames,
                    &r.total, &r.vp, &r.send, &r.drain) != 5 ||
        r.frames <= 0) {
        std::fprintf(stderr, "%s", text.c_str());
        return r;
    }
    r.cpu_ms = (child_cpu() - before) * 1e3 / static_cast<double>(r.frames);
    return r;
}

double reference_ms(const std::vector<std::vector<std::uint8_t>>& frames, long count) {
    const double per_frame = qvbench::x264_reference_seconds(frames, count, W, H, FPS);
    return per_frame < 0 ? -1 : per_frame * 1e3;
}

}  // namespace

int main() {
    const std::string bin = QV_BIN_DIR;
    auto m = qvplat::sim::basic_machine();
    m.adapters.at(0).vendor = qvplat::gpu::vendor_nvidia;
    qvplat::sim::Process p;
    p.pid = 7001;
    p.path = "C:\\Games\\Bench\\Game.exe";
    m.processes.push_back(p);
    qvplat::sim::Window w;
    w.hwnd = 0x30001;
    w.pid = 7001;
    w.title = "Bench Game";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, W, H};
    w.content.kind = "counter";
    w.content.fps = FPS;
    m.windows.insert(m.windows.begin(), w);
    qvplat::sim::TempMachine machine(m);
    const auto out = (std::filesystem::temp_directory_path() / "qv-bench-sender.ts").string();

    std::vector<std::vector<std::uint8_t>> frames(60, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4));
    for (int i = 0; i < 60; ++i) qvsend::synthetic_draw(i, W, H, frames[static_cast<std::size_t>(i)].data(), W * 4);

    struct Source {
        const char* name;
        std::vector<std::string> args;
        double ours = 0, ref = 0, total = 0, vp = 0, send = 0, drain = 0;
    };
    std::vector<Source> sources = {{"synthetic", {"--synthetic"}}, {"game window", {"--exe", "Game.exe"}}};
    for (int round = 0; round < ROUNDS; ++round) {
        for (Source& s : sources) {
            const SenderRun r = run_sender(bin, s.args, out);
            const double ref = r.frames > 0 ? reference_ms(frames, r.frames) : -1;
            if (r.cpu_ms < 0 || ref < 0) {
                std::fprintf(stderr, "round %d (%s) failed (is ffmpeg in PATH?)\n", round, s.name);
                return 1;
            }
            std::printf("round %d %-11s: sender %.2f ms CPU/frame (%ld frames), ffmpeg %.2f ms CPU/frame\n", round,
                        s.name, r.cpu_ms, r.frames, ref);
            s.ours += r.cpu_ms / ROUNDS;
            s.ref += ref / ROUNDS;
            s.total += r.total / ROUNDS;
            s.vp += r.vp / ROUNDS;
            s.send += r.send / ROUNDS;
            s.drain += r.drain / ROUNDS;
        }
    }
    std::filesystem::remove(out);
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "qv-bench-sender-home");
    for (const Source& s : sources) {
        std::printf("%s 1920x1080@60 h264: sender %.2f ms CPU/frame, ffmpeg %.2f ms, ratio %.3f (goal <= 1.05); "
                    "per frame on the loop: convert %.2f ms, encode %.2f ms, mux/write %.2f ms, %.0f%% of the 16.7 ms "
                    "budget\n",
                    s.name, s.ours, s.ref, s.ours / s.ref, s.vp, s.send, s.drain, s.total / (1000.0 / FPS) * 100.0);
    }
    return 0;
}
