// The whole sender as its own process on the simulated GPU, at 1920x1080@60
// and 1280x720@60, against the ffmpeg command line with the same libx264
// settings and the same encoder threads (the slice threads the simulated
// hardware encoder gives libx264 for the size). For each size and source
// (the synthetic picture and a captured game window), measured over a
// minute in each of several rounds, it prints per round and then as the
// median with the spread (lowest to highest round):
//   - CPU per due frame (all threads, from the child's resource use), the
//     share of due frames the loop delivered and the stall lines printed;
//   - the stand-ins' CPU per delivered frame, which the sender's process
//     spends only because the machine is simulated: the simulated graphics
//     card's work (video processor, copies, clears and the synthetic
//     picture's fills, done on the card on a real PC), the simulated system
//     (the desktop drawing the game window, which is the game's and the
//     compositor's work, and kernel objects, message queues and window
//     queries kept in the simulated machine's files), and the encoder
//     (libx264 standing in for the card's encoder, on the stand-in's own
//     threads); the stand-ins count it themselves (QV_STANDIN_CPU);
//   - the work beyond the encoder as a share of the encoder's CPU: the
//     sender's CPU per delivered frame less the stand-ins' (what remains is
//     the program's own work: the loop, the capture hand-over, sound and its
//     AAC encoders, muxing, status), over the encoder's CPU in the same run;
//   - as a check that the encoder is the reference's: ffmpeg's encoder CPU
//     per frame on the same pictures (the synthetic frames, or the game
//     window's content), its encoding less its only reading and converting,
//     and the stand-in's encoder over it;
//   - start-up to the first byte of the stream, sender against ffmpeg, both
//     started the same way and writing MPEG-TS into the same FIFO, whose
//     reader notes the first byte. The sender's stream carries its AAC sound
//     track, and its interleaving writer holds the first video packet until
//     the first sound packet is out, so the reference that counts carries one
//     too: a 48 kHz stereo AAC track at 160 kbit/s from a source read at its
//     real rate (as captured sound arrives). The video-only figure is
//     printed beside it. Of the sender's wait from the written header to
//     the first byte, the AAC priming and the interleaver's hold are paid by
//     the reference too; the 60 ms the sound runs behind real time and the
//     default A/V offset (38 ms) are the sender's own by design, and the
//     ratio is printed with and without them.
// Process start and shutdown are taken out by subtracting a short run from a
// long one on both sides. Rounds alternate in one process.
//
// Run with the build's bin folder as given by QV_BIN_DIR and the ffmpeg
// command in PATH. A second bin folder as the argument (another build of
// the sender, e.g. before a change) runs in alternation with this one; each
// gets its own figures. With QV_BENCH_QUICK set in the environment only the
// 1080p60 figures are taken, over 10 s in one round (no start-up).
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

constexpr int FPS = 60, SHORT_S = 1, START_ROUNDS = 5;
// The sender's measured stretch and rounds (QV_BENCH_QUICK: the quick ones);
// the command line's encoder is measured over ENCODE_S less SHORT_S.
constexpr int MEASURE_S = 60, ROUNDS = 3, QUICK_MEASURE_S = 10, QUICK_ROUNDS = 1, ENCODE_S = 4;
// What the sender waits from the written header to the first byte by its
// own design: the sound runs 60 ms behind real time, and the default A/V
// offset takes it 38 ms later still.
constexpr double OWN_LAG_S = 0.060 + 0.038;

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

// The command line's encoder: its own CPU per frame (encoding less only
// reading and converting), and the frame rate its encoding reached in real
// time, fed as fast as it takes the frames (whether this machine, as loaded
// as it is meanwhile, lets the encoder hold the frame rate at all).
struct Reference {
    double encoder_ms = 0;
    double fps = 0;
};

Reference reference_encoder(const Frames& frames, int in_w, int in_h, int w, int h) {
    const long n_long = static_cast<long>(ENCODE_S) * FPS, n_short = static_cast<long>(SHORT_S) * FPS;
    auto run = [&](long n, bool encode) { return qvbench::ffmpeg_feed_seconds(frames, n, in_w, in_h, FPS, encode, w, h); };
    const double t0 = now_s();
    const double enc_long = run(n_long, true);
    const double wall = now_s() - t0;
    const double enc = enc_long - run(n_short, true);
    const double conv = run(n_long, false) - run(n_short, false);
    return {(enc - conv) * 1e3 / static_cast<double>(n_long - n_short), wall > 0 ? static_cast<double>(n_long) / wall : 0};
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

// The median and the lowest and highest of one figure over the rounds.
struct Spread {
    double median = 0, low = 0, high = 0;
    std::string text() const {
        char b[64];
        std::snprintf(b, sizeof b, "[%.2f %.2f]", low, high);
        return b;
    }
};

template <class R, class F>
Spread spread(const std::vector<R>& rounds, F figure) {
    std::vector<double> v;
    for (const R& r : rounds) v.push_back(figure(r));
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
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
    const int measure_s = quick ? QUICK_MEASURE_S : MEASURE_S, rounds = quick ? QUICK_ROUNDS : ROUNDS;
    // One round's figures of one build, size and source.
    struct Round {
        double cpu_due_ms = 0, delivered = 0, cpu_frame_ms = 0, gpu_ms = 0, system_ms = 0, x264_ms = 0, enc_ms = 0;
        double ref_fps = 0;   // the command line's encoding in real time
        int stalls = 0;
        double own_ms() const { return cpu_frame_ms - gpu_ms - system_ms - x264_ms; }
    };
    std::vector<std::vector<Round>> results(bins.size() * sizes.size() * sources.size());
    const long due = static_cast<long>(measure_s) * FPS;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t zi = 0; zi < sizes.size(); ++zi) {
            const Size& z = sizes[zi];
            const Frames synthetic = synthetic_frames(z.w, z.h);
            for (std::size_t si = 0; si < sources.size(); ++si) {
                const Source& src = sources[si];
                const Reference ref_enc = src.in_w > 0
                                              ? reference_encoder(window_pictures, src.in_w, src.in_h, z.w, z.h)
                                              : reference_encoder(synthetic, z.w, z.h, z.w, z.h);
                const double enc = ref_enc.encoder_ms;
                for (std::size_t bi = 0; bi < bins.size(); ++bi) {
                    const SenderRun a = run_sender(sender_argv(bins[bi], src.args, z.w, z.h, measure_s + SHORT_S, out));
                    const SenderRun b = run_sender(sender_argv(bins[bi], src.args, z.w, z.h, SHORT_S, out));
                    if (a.cpu_s < 0 || b.cpu_s < 0 || a.frames <= b.frames) {
                        std::fprintf(stderr, "round %d: the sender run failed (%s)\n", round, bins[bi].c_str());
                        return 1;
                    }
                    const double cpu = a.cpu_s - b.cpu_s;
                    const long delivered = a.frames - b.frames;
                    const double per = 1e3 / static_cast<double>(delivered);
                    Round r;
                    r.cpu_due_ms = cpu * 1e3 / static_cast<double>(due);
                    r.delivered = static_cast<double>(delivered) / static_cast<double>(due);
                    r.cpu_frame_ms = cpu * per;
                    r.gpu_ms = (a.gpu_s - b.gpu_s) * per;
                    r.system_ms = (a.system_s - b.system_s) * per;
                    r.x264_ms = (a.encoder_s - b.encoder_s) * per;
                    r.enc_ms = enc;
                    r.ref_fps = ref_enc.fps;
                    r.stalls = a.stalls;
                    results[(bi * sizes.size() + zi) * sources.size() + si].push_back(r);
                    std::printf("round %d %s %dx%d %-11s over %d s: %.2f ms CPU per due frame, %ld of %ld frames, %d "
                                "stall lines; per delivered frame %.2f ms: encoder %.2f, graphics card %.2f, system "
                                "%.2f, beyond the encoder %.2f (%.1f%%); ffmpeg's encoder %.2f ms, its encoding ran at %.0f fps\n",
                                round, bi == 0 ? "this build" : "the other", z.w, z.h, src.name, measure_s,
                                r.cpu_due_ms, delivered, due, r.stalls, r.cpu_frame_ms, r.x264_ms, r.gpu_ms,
                                r.system_ms, r.own_ms(), r.x264_ms > 0 ? r.own_ms() / r.x264_ms * 100.0 : 0.0, enc,
                                r.ref_fps);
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
        for (const std::string& x : qvbench::x264_args(FPS, qvplat::gpu::standin_encoder_threads(1920, 1080, FPS)))
            o.argv.push_back(x);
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

    std::filesystem::remove(out);
    std::filesystem::remove_all(home());

    for (std::size_t bi = 0; bi < bins.size(); ++bi) {
        std::printf("%s (%s), %d round(s) of %d s each, median [lowest highest]:\n",
                    bi == 0 ? "this build" : "the other build", bins[bi].c_str(), rounds, measure_s);
        for (std::size_t zi = 0; zi < sizes.size(); ++zi)
            for (std::size_t si = 0; si < sources.size(); ++si) {
                const std::vector<Round>& rs = results[(bi * sizes.size() + zi) * sources.size() + si];
                const Size& z = sizes[zi];
                const Spread delivered = spread(rs, [](const Round& r) { return r.delivered * 100.0; });
                const Spread stalls = spread(rs, [](const Round& r) { return static_cast<double>(r.stalls); });
                const Spread due_ms = spread(rs, [](const Round& r) { return r.cpu_due_ms; });
                const Spread enc = spread(rs, [](const Round& r) { return r.enc_ms; });
                const Spread ref_fps = spread(rs, [](const Round& r) { return r.ref_fps; });
                std::printf("%dx%d@60 %-11s: %.2f ms CPU per due frame %s; delivered %.1f%% %s of due frames, %.0f "
                            "%s stall lines (goal >= 99%%, none, where the command line holds 60 fps: its encoding "
                            "ran at %.0f fps %s)\n",
                            z.w, z.h, sources[si].name, due_ms.median, due_ms.text().c_str(), delivered.median,
                            delivered.text().c_str(), stalls.median, stalls.text().c_str(), ref_fps.median,
                            ref_fps.text().c_str());
                if (!rs.empty() && rs.front().x264_ms > 0) {
                    const Spread share =
                        spread(rs, [](const Round& r) { return r.own_ms() / r.x264_ms * 100.0; });
                    const Spread own = spread(rs, [](const Round& r) { return r.own_ms(); });
                    const Spread x264 = spread(rs, [](const Round& r) { return r.x264_ms; });
                    const Spread vs = spread(rs, [](const Round& r) { return r.enc_ms > 0 ? r.x264_ms / r.enc_ms : 0; });
                    const Spread gpu = spread(rs, [](const Round& r) { return r.gpu_ms; });
                    const Spread sys = spread(rs, [](const Round& r) { return r.system_ms; });
                    std::printf("    beyond the encoder %.2f ms %s, %.1f%% %s of the encoder's %.2f ms %s (goal <= 10%% "
                                "at 1080p60); ffmpeg's encoder %.2f ms %s, the stand-in's over it %.2f %s; graphics "
                                "card %.2f ms %s, system %.2f ms %s\n",
                                own.median, own.text().c_str(), share.median, share.text().c_str(), x264.median,
                                x264.text().c_str(), enc.median, enc.text().c_str(), vs.median, vs.text().c_str(),
                                gpu.median, gpu.text().c_str(), sys.median, sys.text().c_str());
                } else {   // a build whose stand-ins count nothing: against ffmpeg's encoder
                    const Spread beyond = spread(rs, [](const Round& r) { return r.cpu_frame_ms - r.enc_ms; });
                    std::printf("    beyond ffmpeg's encoder (%.2f ms) %.2f ms %s, stand-ins not counted apart\n",
                                enc.median, beyond.median, beyond.text().c_str());
                }
            }
    }
    // The loop's sound frames each end 60 ms in the past and are taken 38 ms
    // later (the default A/V offset): the sender's own by design. AAC gives
    // its first packet for the second frame; the MPEG-TS muxer keeps that one
    // to fill a sound PES, and the interleaving writer holds the first picture
    // until the next sound packet is queued, which the third frame gives: the
    // reference's sound track pays these too.
    const double shared_hold_ms = 3 * 1024.0 / 48000.0 * 1e3;
    for (std::size_t bi = 0; bi < bins.size() && counted > 0; ++bi) {
        const double a = ours[bi] / counted, b = ref / counted, c = ref_video / counted;
        std::printf("start-up to the first byte at 1080p60, %s: sender %.0f ms, ffmpeg with its sound track %.0f ms, "
                    "ratio %.2f; less the sender's own %.0f ms (sound %.0f ms behind real time, A/V offset %.0f ms) "
                    "%.0f ms, ratio %.2f (goal <= 1.1); ffmpeg video only %.0f ms, ratio %.2f; the sender's set-up to "
                    "the written header %.0f ms, from there to the first byte %.0f ms: its own %.0f ms, the AAC priming "
                    "and the interleaver's hold (~%.0f ms, the reference's too) and the rest\n",
                    bi == 0 ? "this build" : "the other build", a * 1e3, b * 1e3, a / b, OWN_LAG_S * 1e3, 60.0, 38.0,
                    (a - OWN_LAG_S) * 1e3, (a - OWN_LAG_S) / b, c * 1e3, a / c, ours_sending[bi] / counted * 1e3,
                    (a - ours_sending[bi] / counted) * 1e3, OWN_LAG_S * 1e3, shared_hold_ms);
    }
    return 0;
}
