// The whole sender as its own process on the simulated GPU, at 1920x1080@60
// and 1280x720@60, against the ffmpeg command line with the same libx264
// settings (one encoder thread on both sides). For each size and source (the
// synthetic picture and a captured game window) it prints:
//   - CPU per due frame (all threads, from the child's resource use) and the
//     share of due frames the loop delivered;
//   - the stand-ins' CPU per delivered frame, which the sender's process
//     spends only because the machine is simulated: the simulated graphics
//     card's work (video processor, copies, clears and the synthetic
//     picture's fills, done on the card on a real PC), the simulated system
//     (the desktop drawing the game window, which is the game's and the
//     compositor's work, and kernel objects, message queues and window
//     queries kept in the simulated machine's files), and the encoder
//     (libx264 standing in for the card's encoder); the stand-ins count it
//     themselves (QV_STANDIN_CPU);
//   - the work beyond the encoder as a share of the encoder's CPU: the
//     sender's CPU per delivered frame less the stand-ins' (what remains is
//     the program's own work: the loop, the capture hand-over, sound and its
//     AAC encoders, muxing, status), over the encoder's CPU in the same run;
//   - as a check that the encoder is the reference's: ffmpeg's encoder CPU
//     per frame on the same pictures (the synthetic frames, or the game
//     window's content), its encoding less its only reading and converting;
//   - start-up to the first byte of the stream, sender against ffmpeg, both
//     started the same way and writing MPEG-TS into the same FIFO, whose
//     reader notes the first byte. The sender's stream carries its AAC sound
//     track, and its interleaving writer holds the first video packet until
//     the first sound packet is out, so the reference that counts carries one
//     too: a 48 kHz stereo AAC track at 160 kbit/s from a source read at its
//     real rate (as captured sound arrives). The video-only figure is
//     printed beside it.
// Process start and shutdown are taken out by subtracting a short run from a
// long one on both sides. Rounds alternate in one process.
//
// Last, a 720p60 run of each source over 60 s: the share of due frames
// delivered and the stall lines printed.
//
// Run with the build's bin folder as given by QV_BIN_DIR and the ffmpeg
// command in PATH. A second bin folder as the argument (another build of
// the sender, e.g. before a change) runs in alternation with this one; each
// gets its own figures. With QV_BENCH_QUICK set in the environment only the
// 1080p60 figures are taken (no start-up, no 720p60 minute).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"
#include "platform/gpu/device.h"
#include "sender/loop/loop_rules.h"
#include "bench/x264_reference.h"

namespace {

constexpr int FPS = 60, LONG_S = 4, SHORT_S = 1, ROUNDS = 2, START_ROUNDS = 5;

using Frames = std::vector<std::vector<std::uint8_t>>;

double child_cpu() { return qvbench::cpu_seconds(RUSAGE_CHILDREN); }
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Names of this run's own: two benchmarks at once on a shared machine must
// not write into each other's files.
std::string scratch_name(const char* what) {
    return "qv-bench-sender-" + std::to_string(::getpid()) + "-" + what;
}

std::string home() {
    const auto h = std::filesystem::temp_directory_path() / scratch_name("home");
    std::filesystem::create_directories(h / "local");
    return h.string();
}

std::vector<std::string> sender_argv(const std::string& bin, const std::vector<std::string>& source, int w, int h,
                                     int seconds, const std::string& out) {
    std::vector<std::string> a = {bin + "/quorvane"};
    a.insert(a.end(), source.begin(), source.end());
    for (const std::string& x : {std::string("--url"), out, std::string("--codec"), std::string("h264"),
                                 std::string("--w"), std::to_string(w), std::string("--h"), std::to_string(h),
                                 std::string("--fps"), std::to_string(FPS), std::string("--kbps"), std::string("10000"),
                                 std::string("--seconds"), std::to_string(seconds), std::string("--quiet")})
        a.push_back(x);
    return a;
}

std::string standin_file() { return home() + "/standin-cpu.txt"; }

qvplat::SpawnOptions sender_options(std::vector<std::string> argv) {
    qvplat::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_changes = {{"LOCALAPPDATA", home() + "/local"}, {"HOME", home()}, {"QV_STANDIN_CPU", standin_file()}};
    o.in = qvplat::Stdio::null();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::as_stdout();
    return o;
}

struct SenderRun {
    double cpu_s = -1;
    double gpu_s = 0, system_s = 0, encoder_s = 0;   // the stand-ins' share of cpu_s
    long frames = 0;   // encoded, from the summary line
    int stalls = 0;    // stall lines printed
};

// The stand-ins' own count of their CPU seconds, written at the child's exit.
void read_standin(SenderRun& r) {
    std::FILE* f = std::fopen(standin_file().c_str(), "r");
    if (!f) return;
    if (std::fscanf(f, "gpu %lf system %lf encoder %lf", &r.gpu_s, &r.system_s, &r.encoder_s) != 3)
        r.gpu_s = r.system_s = r.encoder_s = 0;
    std::fclose(f);
}

SenderRun run_sender(const std::vector<std::string>& argv) {
    SenderRun r;
    const double before = child_cpu();
    std::filesystem::remove(standin_file());
    qvplat::Spawned s;
    if (qvplat::spawn(sender_options(argv), s) != qvplat::Err{}) return r;
    std::string text;
    char buf[4096];
    std::size_t got = 0;
    while (s.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) text.append(buf, got);
    s.process.wait(-1);
    const auto at = text.find("summary: ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "summary: %ld frames", &r.frames) != 1) {
        std::fprintf(stderr, "%s", text.c_str());
        return r;
    }
    r.cpu_s = child_cpu() - before;
    read_standin(r);
    for (std::size_t at = text.find("stall "); at != std::string::npos; at = text.find("stall ", at + 1))
        if (at == 0 || text[at - 1] == '\n') ++r.stalls;
    return r;
}

// The encoder's own CPU per frame: encoding less only reading and converting.
double encoder_ms(const Frames& frames, int in_w, int in_h, int w, int h) {
    const long n_long = static_cast<long>(LONG_S) * FPS, n_short = static_cast<long>(SHORT_S) * FPS;
    auto run = [&](long n, bool encode) { return qvbench::ffmpeg_feed_seconds(frames, n, in_w, in_h, FPS, encode, w, h); };
    const double enc = run(n_long, true) - run(n_short, true);
    const double conv = run(n_long, false) - run(n_short, false);
    return (enc - conv) * 1e3 / static_cast<double>(n_long - n_short);
}

// Seconds from the spawn to the first byte the child writes into a FIFO;
// `feed` writes the child's input meanwhile (ffmpeg's frames).
double first_byte(qvplat::SpawnOptions o, const std::string& fifo, const Frames* feed, const char* mark = nullptr,
                  double* mark_at = nullptr) {
    const double t0 = now_s();
    qvplat::Spawned s;
    if (qvplat::spawn(o, s) != qvplat::Err{}) return -1;
    std::thread feeder;
    if (feed)
        feeder = std::thread([&] {   // two seconds of frames, then the end of its input
            for (std::size_t i = 0; i < 2 * FPS; ++i) {
                const auto& f = (*feed)[i % feed->size()];
                if (s.in.write(std::string_view(reinterpret_cast<const char*>(f.data()), f.size())) != qvplat::Err{})
                    break;
            }
            s.in.close();
        });
    std::thread drain_out([&] {   // noting when the line that starts with `mark` arrives
        char b[4096];
        std::size_t got = 0;
        std::string text;
        while (s.out.read(b, sizeof b, got) == qvplat::Err{} && got > 0) {
            if (!mark || !mark_at || *mark_at >= 0) continue;
            text.append(b, got);
            if (text.find(std::string("\n") + mark) != std::string::npos || text.rfind(mark, 0) == 0)
                *mark_at = now_s() - t0;
        }
    });
    double at = -1;
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) {
        char b[65536];
        if (::read(fd, b, sizeof b) > 0) at = now_s() - t0;
        while (::read(fd, b, sizeof b) > 0) {   // keep the writer going until it ends
        }
        ::close(fd);
    }
    s.process.wait(-1);
    if (feeder.joinable()) feeder.join();
    drain_out.join();
    return at;
}

constexpr int DISTINCT = 30;

Frames synthetic_frames(int w, int h) {
    Frames frames(DISTINCT, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4));
    for (int i = 0; i < DISTINCT; ++i)
        qvsend::synthetic_draw(i, w, h, frames[static_cast<std::size_t>(i)].data(), static_cast<std::uint32_t>(w) * 4);
    return frames;
}

// What the game window shows, frame by frame, at the window's own size.
Frames window_frames(const qvplat::sim::Content& c, int w, int h) {
    Frames frames(DISTINCT, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4));
    for (int i = 0; i < DISTINCT; ++i)
        qvplat::sim::render_content(c, (i + 1) * 1000 / FPS, w, h, frames[static_cast<std::size_t>(i)].data(),
                                    static_cast<std::size_t>(w) * 4);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> bins = {QV_BIN_DIR};
    if (argc > 1) bins.push_back(argv[1]);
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
    w.rect = {0, 0, 1920, 1080};
    w.content.kind = "counter";
    w.content.fps = FPS;
    m.windows.insert(m.windows.begin(), w);
    qvplat::sim::TempMachine machine(m);
    const auto out = (std::filesystem::temp_directory_path() / scratch_name("out.ts")).string();

    struct Size {
        int w, h;
    };
    const bool quick = std::getenv("QV_BENCH_QUICK") != nullptr;
    std::vector<Size> sizes = {{1920, 1080}, {1280, 720}};
    if (quick) sizes.pop_back();
    // Both sides encode the same pictures: the synthetic ones at the output
    // size, the game window's at its own size, scaled by each side.
    struct Source {
        const char* name;
        std::vector<std::string> args;
        int in_w, in_h;   // 0: the output size
    };
    const std::vector<Source> sources = {{"synthetic", {"--synthetic"}, 0, 0},
                                         {"game window", {"--exe", "Game.exe"}, w.rect.right, w.rect.bottom}};
    const Frames window_pictures = window_frames(w.content, w.rect.right, w.rect.bottom);
    struct Result {
        double cpu_due_ms = 0, delivered = 0, cpu_frame_ms = 0, gpu_ms = 0, system_ms = 0, x264_ms = 0, enc_ms = 0;
    };
    std::vector<Result> results(bins.size() * sizes.size() * sources.size());
    const long due = static_cast<long>(LONG_S - SHORT_S) * FPS;
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t zi = 0; zi < sizes.size(); ++zi) {
            const Size& z = sizes[zi];
            const Frames synthetic = synthetic_frames(z.w, z.h);
            for (std::size_t si = 0; si < sources.size(); ++si) {
                const Source& src = sources[si];
                const double enc = src.in_w > 0 ? encoder_ms(window_pictures, src.in_w, src.in_h, z.w, z.h)
                                                : encoder_ms(synthetic, z.w, z.h, z.w, z.h);
                for (std::size_t bi = 0; bi < bins.size(); ++bi) {
                    const SenderRun a = run_sender(sender_argv(bins[bi], src.args, z.w, z.h, LONG_S, out));
                    const SenderRun b = run_sender(sender_argv(bins[bi], src.args, z.w, z.h, SHORT_S, out));
                    if (a.cpu_s < 0 || b.cpu_s < 0 || a.frames <= b.frames) {
                        std::fprintf(stderr, "round %d: the sender run failed (%s)\n", round, bins[bi].c_str());
                        return 1;
                    }
                    Result& r = results[(bi * sizes.size() + zi) * sources.size() + si];
                    const double cpu = a.cpu_s - b.cpu_s;
                    const long delivered = a.frames - b.frames;
                    const double per = 1e3 / static_cast<double>(delivered);
                    r.cpu_due_ms += cpu * 1e3 / static_cast<double>(due) / ROUNDS;
                    // Delivered: of the long run's own due frames.
                    r.delivered += static_cast<double>(a.frames) / (LONG_S * FPS) / ROUNDS;
                    r.cpu_frame_ms += cpu * per / ROUNDS;
                    r.gpu_ms += (a.gpu_s - b.gpu_s) * per / ROUNDS;
                    r.system_ms += (a.system_s - b.system_s) * per / ROUNDS;
                    r.x264_ms += (a.encoder_s - b.encoder_s) * per / ROUNDS;
                    r.enc_ms += enc / ROUNDS;
                    std::printf("round %d %s %dx%d %-11s: %.2f ms CPU per due frame, %ld of %d frames; per "
                                "delivered frame %.2f ms: encoder %.2f, graphics card %.2f, system %.2f; ffmpeg's "
                                "encoder %.2f ms\n",
                                round, bi == 0 ? "this build" : "the other", z.w, z.h, src.name,
                                cpu * 1e3 / static_cast<double>(due), a.frames, LONG_S * FPS, cpu * per,
                                (a.encoder_s - b.encoder_s) * per, (a.gpu_s - b.gpu_s) * per,
                                (a.system_s - b.system_s) * per, enc);
                }
            }
        }
    }

    // Start-up to the first byte of the stream, 1080p60, alternating.
    const std::string fifo = (std::filesystem::temp_directory_path() / scratch_name("fifo")).string();
    std::filesystem::remove(fifo);
    const auto ffmpeg_options = [&](bool sound) {
        qvplat::SpawnOptions o;
        o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                  "1920x1080", "-r", std::to_string(FPS), "-i", "-"};
        if (sound)
            for (const char* x : {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-map",
                                  "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", "160k", "-ac", "2"})
                o.argv.push_back(x);
        for (const std::string& x : qvbench::x264_args(FPS)) o.argv.push_back(x);
        for (const char* x : {"-pix_fmt", "nv12", "-f", "mpegts", "-y"}) o.argv.push_back(x);
        o.argv.push_back(fifo);
        o.in = qvplat::Stdio::pipe();
        o.out = qvplat::Stdio::pipe();
        o.err = qvplat::Stdio::as_stdout();
        return o;
    };
    // Per build: start-up to the first byte and to the written header.
    std::vector<double> ours(bins.size(), 0.0), ours_sending(bins.size(), 0.0);
    double ref = 0, ref_video = 0;
    int counted = 0;
    const Frames first_frames = synthetic_frames(1920, 1080);
    if (!quick && ::mkfifo(fifo.c_str(), 0600) == 0) {
        for (int round = 0; round < START_ROUNDS; ++round) {
            std::vector<double> a(bins.size(), -1.0), sending(bins.size(), -1.0);
            bool ok = true;
            for (std::size_t bi = 0; bi < bins.size(); ++bi) {
                a[bi] = first_byte(sender_options(sender_argv(bins[bi], {"--synthetic"}, 1920, 1080, 2, fifo)), fifo,
                                   nullptr, "sending ", &sending[bi]);   // the header is written: the loop comes next
                ok = ok && a[bi] > 0 && sending[bi] > 0;
            }
            const double b = first_byte(ffmpeg_options(true), fifo, &first_frames);
            const double c = first_byte(ffmpeg_options(false), fifo, &first_frames);
            if (!ok || b <= 0 || c <= 0) continue;
            for (std::size_t bi = 0; bi < bins.size(); ++bi) {
                ours[bi] += a[bi];
                ours_sending[bi] += sending[bi];
                std::printf("round %d start-up to the first byte: %s %.0f ms (header written at %.0f ms)\n", round,
                            bi == 0 ? "sender" : "the other build's sender", a[bi] * 1e3, sending[bi] * 1e3);
            }
            ref += b;
            ref_video += c;
            ++counted;
            std::printf("round %d start-up to the first byte: ffmpeg %.0f ms (video only %.0f ms)\n", round, b * 1e3,
                        c * 1e3);
        }
        std::filesystem::remove(fifo);
    }

    // 60 seconds at 720p60, each source and build in turn.
    struct Minute {
        long delivered = 0;
        int stalls = 0;
    };
    std::vector<Minute> minutes(bins.size() * sources.size());
    for (std::size_t si = 0; si < sources.size() && !quick; ++si)
        for (std::size_t bi = 0; bi < bins.size(); ++bi) {
            const SenderRun a = run_sender(sender_argv(bins[bi], sources[si].args, 1280, 720, 60 + SHORT_S, out));
            const SenderRun b = run_sender(sender_argv(bins[bi], sources[si].args, 1280, 720, SHORT_S, out));
            minutes[bi * sources.size() + si] = {a.frames - b.frames, a.stalls};
        }
    std::filesystem::remove(out);
    std::filesystem::remove_all(home());

    for (std::size_t bi = 0; bi < bins.size(); ++bi) {
        std::printf("%s (%s):\n", bi == 0 ? "this build" : "the other build", bins[bi].c_str());
        for (std::size_t zi = 0; zi < sizes.size(); ++zi)
            for (std::size_t si = 0; si < sources.size(); ++si) {
                const Result& r = results[(bi * sizes.size() + zi) * sources.size() + si];
                const Size& z = sizes[zi];
                const double own = r.cpu_frame_ms - r.gpu_ms - r.system_ms - r.x264_ms;
                if (r.x264_ms > 0)
                    std::printf("%dx%d@60 %-11s: %.2f ms CPU per due frame; delivered %.1f%% of due frames (goal >= "
                                "99%% at 720p60); beyond the encoder %.2f ms, %.1f%% of the encoder's %.2f ms (goal "
                                "<= 10%% at 1080p60; ffmpeg's encoder %.2f ms); graphics card %.2f ms, system %.2f "
                                "ms\n",
                                z.w, z.h, sources[si].name, r.cpu_due_ms, r.delivered * 100.0, own,
                                own / r.x264_ms * 100.0, r.x264_ms, r.enc_ms, r.gpu_ms, r.system_ms);
                else   // a build whose stand-ins count nothing: against ffmpeg's encoder
                    std::printf("%dx%d@60 %-11s: %.2f ms CPU per due frame; delivered %.1f%% of due frames; beyond "
                                "ffmpeg's encoder (%.2f ms) %.2f ms, %.0f%%, stand-ins not counted apart\n",
                                z.w, z.h, sources[si].name, r.cpu_due_ms, r.delivered * 100.0, r.enc_ms,
                                r.cpu_frame_ms - r.enc_ms, (r.cpu_frame_ms - r.enc_ms) / r.enc_ms * 100.0);
            }
        for (std::size_t si = 0; si < sources.size() && !quick; ++si) {
            const Minute& m = minutes[bi * sources.size() + si];
            std::printf("1280x720@60 %-11s over 60 s: delivered %.1f%% of %d due frames, %d stall lines (goal >= 99%%, "
                        "none)\n",
                        sources[si].name, static_cast<double>(m.delivered) * 100.0 / (60.0 * FPS), 60 * FPS, m.stalls);
        }
    }
    // The loop's sound frames each end 60 ms in the past and are taken 38 ms
    // later (the default A/V offset). AAC gives its first packet for the
    // second frame; the MPEG-TS muxer keeps that one to fill a sound PES, and
    // the interleaving writer holds the first picture until the next sound
    // packet is queued, which the third frame gives.
    for (std::size_t bi = 0; bi < bins.size() && counted > 0; ++bi)
        std::printf("start-up to the first byte at 1080p60, %s: sender %.0f ms, ffmpeg with its sound track %.0f ms, "
                    "ratio %.2f (goal <= 1.2); ffmpeg video only %.0f ms, ratio %.2f; the sender's set-up to the "
                    "written header %.0f ms, from there to the first byte %.0f ms, %.0f ms of it the sound's lag at the "
                    "loop's start\n",
                    bi == 0 ? "this build" : "the other build", ours[bi] / counted * 1e3, ref / counted * 1e3,
                    ours[bi] / ref, ref_video / counted * 1e3, ours[bi] / ref_video, ours_sending[bi] / counted * 1e3,
                    (ours[bi] - ours_sending[bi]) / counted * 1e3, (0.038 + (2880.0 + 3 * 1024.0) / 48000.0) * 1e3);
    return 0;
}
